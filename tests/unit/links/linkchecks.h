#pragma once

// Checks that the serial and Ethernet link tests share, against the controller simulator.

#include "connection.h"
#include "printers.h"
#include "simulator.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <limits>
#include <thread>

namespace linktest {

// Waits until the system holds `count` unread bytes for a descriptor (a socket, a port), without turning this
// thread's event loop, so that nothing is read meanwhile; false after 5 s.
inline bool waitUnread(int descriptor, int count)
{
    const QDeadlineTimer deadline(5000);
    for (int unread = -1; ::ioctl(descriptor, FIONREAD, &unread) == 0; QThread::msleep(1)) {
        if (unread == count)
            return true;
        if (deadline.hasExpired())
            return false;
    }
    return false;
}

// A link's command with a negative time-out waits without limit, whatever the value: with each of a table of them,
// the controller at `address` answers 300 ms late and the command gets its reply. With the smallest, a command to
// the silenced controller still ends when the controller goes away (this ends the simulator).
inline void expectNegativeTimeOutsWait(Connection &link, Simulator &sim, const QString &address)
{
    for (const int timeout : {-1, -2, -1000, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(timeout);
        ASSERT_TRUE(sim.set(address, QStringLiteral("reply"),
                            {{"command", "MG 4"}, {"reply", " 4.0000\r\n:"}, {"delay_ms", 300}, {"times", 1}}));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(link.command("MG 4", "\r", timeout), QByteArray(" 4.0000\r\n:"));
        EXPECT_GE(timer.elapsed(), 300);
    }
    ASSERT_TRUE(sim.set(address, QStringLiteral("silence"), {{"on", true}}));
    const pid_t simulator = pid_t(sim.processId());
    std::thread gone([simulator] {
        QThread::msleep(200);
        ::kill(simulator, SIGKILL);
    });
    EXPECT_TRUE(link.command("MG 5", "\r", std::numeric_limits<int>::min()).isNull());
    gone.join();
    sim.kill();
}

// What the start of a call that writes drops off the link (the link must come into step for it), in bytes.
inline qint64 droppedBeforeACall(Connection &link)
{
    qint64 dropped = -1;
    EXPECT_TRUE(link.bringIntoStep(2000, &dropped));
    return dropped;
}

// A reply is owed and the controller at `address` answers nothing: the link cannot be brought into step, says so,
// and still owes. Once the controller answers again, the next call brings it into step (the reply to the earlier
// attempt's command never comes: a silent controller does not answer later) and commands get their own replies.
inline void expectNoStepWithoutAnAnswer(Connection &link, Simulator &sim, const QString &address)
{
    ASSERT_TRUE(sim.set(address, QStringLiteral("silence"), {{"on", true}}));
    EXPECT_TRUE(link.clientCommand("MG 8", "\r", 100).isNull());
    EXPECT_TRUE(link.owesReplies());
    EXPECT_FALSE(link.bringIntoStep(200));
    EXPECT_EQ(link.errorString(),
              QStringLiteral("No answer from controller to the command that resynchronises it after a late reply"));
    EXPECT_TRUE(link.owesReplies());
    ASSERT_TRUE(sim.set(address, QStringLiteral("silence"), {{"on", false}}));
    EXPECT_EQ(droppedBeforeACall(link), 0);
    EXPECT_FALSE(link.owesReplies());
    EXPECT_EQ(link.command("MG 9", "\r", 2000), QByteArray(" 9.0000\r\n:"));
}

// A wait for the controller, also one without limit, ends soon after the client it works for has gone, as its
// time-out would end it, and every later wait of the same use at once; an operation that must run whole, and a use
// without a client, wait on. The controller at `address` is silent meanwhile.
inline void expectAGoneClientEndsTheWait(Connection &link, Simulator &sim, const QString &address)
{
    ASSERT_TRUE(sim.set(address, QStringLiteral("silence"), {{"on", true}}));
    std::atomic<bool> gone{false};
    link.setCaller([&gone] { return gone.load(); });
    QElapsedTimer timer;
    timer.start();
    std::thread leaving([&gone] {
        QThread::msleep(200);
        gone = true;
    });
    EXPECT_TRUE(link.clientCommand("MG 5", "\r", -1).isNull());
    leaving.join();
    EXPECT_GE(timer.elapsed(), 200);
    // A few looks' worth, and room for a busy machine.
    EXPECT_LT(timer.elapsed(), 1000);
    timer.restart();
    EXPECT_TRUE(link.command("MG 6", "\r", 5000).isNull());
    EXPECT_LT(timer.elapsed(), 500);
    // Waited out in full (a timer may fire a little early).
    {
        const Connection::WholeOperation whole(&link);
        timer.restart();
        EXPECT_TRUE(link.command("MG 7", "\r", 300).isNull());
        EXPECT_GE(timer.elapsed(), 280);
    }
    link.setCaller({});
    timer.restart();
    EXPECT_TRUE(link.command("MG 8", "\r", 300).isNull());
    EXPECT_GE(timer.elapsed(), 280);
    ASSERT_TRUE(sim.set(address, QStringLiteral("silence"), {{"on", false}}));
}

} // namespace linktest
