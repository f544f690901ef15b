#include "descriptorreserve.h"
#include "fulltable.h"

#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(DescriptorReserve, AThreadStartsFromTheReserveWhenTheProcessHasNoneLeftAndNothingElseComesIn)
{
    DescriptorReserve &reserve = DescriptorReserve::instance();
    QThread first, second;
    {
        FullTable table;
        ASSERT_TRUE(reserve.keep(4));
        table.takeAll();
        // Nothing is left but the reserve: a thread's event loop gets its descriptor from it (without one, the
        // event loop's library would end the process).
        ASSERT_TRUE(reserve.startThread(first));
        EXPECT_TRUE(first.isRunning());
        // The thread holds one of the reserve's now: the reserve cannot be filled again, and until it is, nothing
        // comes in beside it and no other thread starts.
        EXPECT_FALSE(reserve.refill());
        errno = 0;
        EXPECT_EQ(reserve.beside(openNull), -1);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_FALSE(reserve.startThread(second));
        EXPECT_FALSE(second.isRunning());
        // Once descriptors come back, so does all of that.
        table.giveBack(2);
        EXPECT_TRUE(reserve.refill());
        const int fd = reserve.beside(openNull);
        EXPECT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(reserve.startThread(second));
        EXPECT_TRUE(second.isRunning());
        first.quit();
        second.quit();
        first.wait();
        second.wait();
        // The tests after this one find no reserve.
        reserve.keep(0);
    }
}

} // namespace
