#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The engine works on the event loop, which wants an application object.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
