// The address check's ARP request runs on a thread of Qt's global pool. Such a thread makes the descriptor that
// wakes its event loop as it starts, and the event loop's library ends the whole process when it finds none: the
// thread starts from the descriptor reserve, as the server's other threads do.
#include "descriptorreserve.h"
#include "fulltable.h"
#include "peer.h"

#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

using namespace dhcptest;

TEST(ArpCheck, ItsThreadStartsFromTheReserveWhenTheProcessHasNoDescriptorsLeft)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime looks at memory through a pipe of its own, which a process without descriptors
    // cannot make: its checks report objects that are there as missing.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    ProbedServer server(ProbedServer::Network::None);
    DescriptorReserve &reserve = DescriptorReserve::instance();
    // No thread of the pool is left: the check needs a new one.
    QThreadPool::globalInstance()->waitForDone();
    {
        FullTable table;
        ASSERT_TRUE(reserve.keep(4));
        table.takeAll();
        // Nothing is left but the reserve. The request itself finds no descriptor for its socket, and nobody answers.
        EXPECT_EQ(server.arping(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")), QString());
        // The pool's new thread holds one of the reserve's now: until it is back, no other check starts one.
        EXPECT_FALSE(reserve.refill());
        EXPECT_EQ(server.arping(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")), QString());
        table.giveBack(2);
        EXPECT_TRUE(reserve.refill());
        EXPECT_EQ(server.arping(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")), QString());
        // The tests after this one find no reserve.
        reserve.keep(0);
    }
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace
