#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The links use sockets, host lookups and the event loop, which want an application object.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
