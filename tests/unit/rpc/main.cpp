#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The Controllers that the stream tests open run event loops in their threads, which want an application object.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
