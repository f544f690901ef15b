#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The responder's sockets, timers and nested waits want an application object and its event loop.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
