// The PCI link against drevonix-host's simulated cards: reads that poll the card, writes in pieces with their
// progress and time-out, commands, subscription, firmware, the device listing and a missing device.

#include "controller.h"
#include "descriptorreserve.h"
#include "fulltable.h"
#include "pcibed.h"
#include "pciconnection.h"
#include "printers.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>

using namespace linktest;
using platform::deviceIoCounts;
using platform::threadDeviceIoCounts;

namespace {

class ProbedPci : public PciConnection
{
public:
    using PciConnection::PciConnection;

    Driver *card() const { return driver; }
    void setResponse(const QByteArray &bytes) { response = bytes; }
    void setImageWriteMs(int ms) { imageWriteMs = ms; }
    void setProbeMs(int ms) { probeMs = ms; }

    bool write(const QByteArray &data, int timeoutMs) override
    {
        if (beforeWrite)
            beforeWrite(data);
        const bool ok = PciConnection::write(data, timeoutMs);
        if (afterWrite)
            afterWrite(data, ok);
        return ok;
    }

    std::function<void(const QByteArray &)> beforeWrite;
    std::function<void(const QByteArray &, bool)> afterWrite;
};

class PciLink : public PciBed
{
protected:
    void TearDown() override
    {
        context.reset();
        PciBed::TearDown();
    }

    // A link whose controller start-up went through; null when it did not (see startedUp).
    ProbedPci *startedLink(const QString &name)
    {
        auto *link = new ProbedPci(context.get(), name);
        if (startedUp(name, link->errorString()))
            return link;
        delete link;
        return nullptr;
    }

    // What the start of a call that writes drops off the link (it must come into step for it), in bytes.
    static qint64 dropped(Connection *link)
    {
        qint64 count = -1;
        EXPECT_TRUE(link->bringIntoStep(LongMs, &count));
        return count;
    }

    // A client's command that times out while the card's controller is held; let go, the controller answers it,
    // and the late reply waits in the card's read FIFO.
    void oweALateReply(ProbedPci *link, int card)
    {
        ASSERT_TRUE(host.run(QStringLiteral("hold %1 on").arg(card)));
        EXPECT_TRUE(link->clientCommand("MG 8", "\r", 100).isNull());
        const qsizetype taken = host.commands(card).size();
        ASSERT_TRUE(host.run(QStringLiteral("hold %1 off").arg(card)));
        // Once the controller lists the command, its reply is in the card's read FIFO.
        ASSERT_EQ(host.waitCommands(card, taken + 1).value(taken), QByteArray("MG 8"));
    }

    std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

TEST_F(PciLink, ReadsTakeWhatIsBufferedOrPollTheCardUntilTheirTimeOut)
{
    startHost({QStringLiteral("B"), QStringLiteral("E")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    DriverSignals got(*link->card());
    // Status bytes come in order: once this one is through, the listening thread has nothing more to read.
    ASSERT_TRUE(host.run(QStringLiteral("status 1 9")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.interrupts.isEmpty(); }));

    link->setResponse("5:");
    auto before = deviceIoCounts();
    EXPECT_EQ(link->read(1000), QByteArray("5:"));
    EXPECT_EQ(deviceIoCounts().reads, before.reads);

    before = deviceIoCounts();
    EXPECT_TRUE(link->read(0).isNull());
    EXPECT_GE(deviceIoCounts().reads, before.reads + 1);

    // A reply that the listening thread read on its status byte reaches the read that follows, though the
    // thread's hand-over still waits in this thread's queue.
    ASSERT_TRUE(host.run(QStringLiteral("reply 1 7:")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.data.isEmpty(); }));
    EXPECT_EQ(link->read(0), QByteArray("7:"));

    // Commands, on a card that signals its replies and on one (CardModelE) whose replies only polling finds.
    EXPECT_EQ(link->command("MG 5", "\r", LongMs), QByteArray(" 5.0000\r\n:"));
    ProbedPci *polled = startedLink(QStringLiteral("DREVONIX2"));
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->command("MG 6", "\r", LongMs), QByteArray(" 6.0000\r\n:"));
    EXPECT_EQ(polled->type(), Connection::Pci);
    EXPECT_TRUE(polled->isConnected());
}

TEST_F(PciLink, WritesGoOutInPiecesWithProgressAndTimeOutWhenTheCardTakesNothing)
{
    startHost({QStringLiteral("B")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    QList<QPair<size_t, size_t>> reports;
    QObject::connect(link, &Connection::progress, link, [&](size_t current, size_t max) {
        reports.append({current, max});
        // The card took its first piece and holds it: let its controller take it, so the rest fits at once.
        ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
    });

    // 1000 bytes to a card that takes 511 and then the remaining 489: one report, after the first piece.
    const qsizetype taken = host.commands(1).size();
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
    EXPECT_TRUE(link->write(QByteArray(999, 'x') + '\r', LongMs));
    EXPECT_EQ(reports, (QList<QPair<size_t, size_t>>{{drevonix::WriteFifoSize, 1000}}));

    reports.clear();
    EXPECT_TRUE(link->write(QByteArray(299, 'y') + '\r', LongMs));
    EXPECT_TRUE(reports.isEmpty());

    // A card that keeps its write FIFO full (once its controller took what came before): the write gives up
    // once the time-out passed since the last byte it took.
    ASSERT_EQ(host.waitCommands(1, taken + 2).size(), taken + 2);
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
    EXPECT_TRUE(link->write(QByteArray(400, 'z'), 200));
    QElapsedTimer timer;
    timer.start();
    const auto before = deviceIoCounts();
    EXPECT_FALSE(link->write(QByteArray(400, 'z'), 200));
    const qint64 took = timer.elapsed();
    EXPECT_GE(took, 200);
    // The card is asked again at once for a while, then at most about once a millisecond.
    EXPECT_LE(deviceIoCounts().writes - before.writes, quint64(took) + MaxSpinLooks);
    EXPECT_EQ(link->errorString(), QStringLiteral("Unknown error"));
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
}

TEST_F(PciLink, AReadWaitingForASilentControllerKeepsNoCoreBusy)
{
    // A card that signals its replies and one whose replies only polling finds: either way the read looks at the
    // card at once for about as long as an answer takes, then at most about once a millisecond. (A read
    // without a time-out is paced alike, and ends when the card goes.)
    startHost({QStringLiteral("B"), QStringLiteral("E")});
    for (const int card : {1, 2}) {
        SCOPED_TRACE(card);
        ProbedPci *link = startedLink(QStringLiteral("DREVONIX%1").arg(card));
        ASSERT_TRUE(link);
        ASSERT_TRUE(host.run(QStringLiteral("hold %1 on").arg(card)));
        ASSERT_GT(link->card()->write("MG 1\r"), 0);
        const auto before = deviceIoCounts();
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(link->read(400).isNull());
        const qint64 took = timer.elapsed();
        EXPECT_GE(took, 400);
        EXPECT_LE(deviceIoCounts().reads - before.reads, quint64(took) + MaxSpinLooks);
        // Let go, the controller's answer is there for the reads that follow.
        ASSERT_TRUE(host.run(QStringLiteral("hold %1 off").arg(card)));
        QByteArray reply;
        while (!reply.endsWith(':')) {
            const QByteArray piece = link->read(LongMs);
            ASSERT_FALSE(piece.isNull());
            reply += piece;
        }
        EXPECT_EQ(reply, QByteArray(" 1.0000\r\n:"));
    }
}

// A reply that comes after its command's time-out waits in the card's read FIFO (on a card that signals its
// replies, maybe already in what the listening thread handed over): before the next client command it is
// dropped, a message that came behind it goes out as ever, and the command gets its own reply. With no reply
// owed, the drop makes no device call (of its own: the card's listening thread may still be reading on the status
// bytes of the start-up's replies).
TEST_F(PciLink, ALateReplyIsDroppedBeforeTheNextClientCommand)
{
    startHost({QStringLiteral("B"), QStringLiteral("E")});
    for (const int card : {1, 2}) {
        SCOPED_TRACE(card);
        ProbedPci *link = startedLink(QStringLiteral("DREVONIX%1").arg(card));
        ASSERT_TRUE(link);
        QObject receiver;
        QList<QByteArray> messages;
        QObject::connect(link, &Connection::messageReceived, &receiver,
                         [&](const QByteArray &m) { messages.append(m); });
        const auto before = threadDeviceIoCounts();
        EXPECT_EQ(dropped(link), 0);
        EXPECT_EQ(threadDeviceIoCounts().reads, before.reads);

        ASSERT_NO_FATAL_FAILURE(oweALateReply(link, card));
        ASSERT_TRUE(host.run(QStringLiteral("message %1 A1").arg(card)));
        EXPECT_EQ(dropped(link), 10);
        EXPECT_EQ(messages, QList<QByteArray>{"A1"});
        EXPECT_EQ(link->command("MG 9", "\r", LongMs), QByteArray(" 9.0000\r\n:"));
        EXPECT_EQ(dropped(link), 0);
        EXPECT_EQ(link->command("MG 10", "\r", LongMs), QByteArray(" 10.0000\r\n:"));
    }
}

// A late reply that a client's empty read collects leaves one resynchronisation (a prompt among the bytes read
// may be reply text, so the read tells nothing about what is still to come), which drops nothing; the drops before
// later commands look only at what reached the link, at no device call.
TEST_F(PciLink, ALateReplyCollectedByAnEmptyReadLeavesOneResynchronisation)
{
    startHost({QStringLiteral("B"), QStringLiteral("E")});
    for (const int card : {1, 2}) {
        SCOPED_TRACE(card);
        ProbedPci *link = startedLink(QStringLiteral("DREVONIX%1").arg(card));
        ASSERT_TRUE(link);
        ASSERT_NO_FATAL_FAILURE(oweALateReply(link, card));
        EXPECT_EQ(link->command("", "", LongMs), QByteArray(" 8.0000\r\n:"));
        EXPECT_TRUE(link->owesReplies());
        EXPECT_EQ(dropped(link), 0);
        EXPECT_FALSE(link->owesReplies());
        for (const int n : {9, 10}) {
            const auto before = threadDeviceIoCounts();
            EXPECT_EQ(dropped(link), 0);
            EXPECT_EQ(threadDeviceIoCounts().reads, before.reads);
            EXPECT_EQ(link->command("MG " + QByteArray::number(n), "\r", LongMs),
                      " " + QByteArray::number(n) + ".0000\r\n:");
        }
    }
}

// A negative time-out waits without limit, whatever its value, and still ends when the card goes away. The link
// works in its Controller's thread, so that this thread can let the held controller go while a command waits.
TEST_F(PciLink, EveryNegativeTimeOutWaitsWithoutLimit)
{
    startHost({QStringLiteral("B")});
    Controller controller("DREVONIX1");
    ASSERT_TRUE(controller.call([&] { return startedUp("DREVONIX1", controller.connection->errorString()); }));
    const auto command = [&](int timeout) {
        return std::async(std::launch::async, [&controller, timeout] {
            return controller.call([&] { return controller.connection->command("MG 4", "\r", timeout); });
        });
    };
    for (const int timeout : {-1, -2, -1000, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(timeout);
        ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
        auto reply = command(timeout);
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
        EXPECT_EQ(reply.get(), QByteArray(" 4.0000\r\n:"));
    }
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
    auto reply = command(std::numeric_limits<int>::min());
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(host.run(QStringLiteral("remove 1")));
    EXPECT_TRUE(reply.get().isNull());
}

// Waits for the card, also without limit, end soon after the client they work for has gone, and every later one of
// the same use at once; a whole operation waits on.
TEST_F(PciLink, AGoneClientEndsTheWait)
{
    startHost({QStringLiteral("B")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
    std::atomic<bool> gone{false};
    link->setCaller([&gone] { return gone.load(); });
    QElapsedTimer timer;
    timer.start();
    std::thread leaving([&gone] {
        QThread::msleep(200);
        gone = true;
    });
    EXPECT_TRUE(link->clientCommand("MG 5", "\r", -1).isNull());
    leaving.join();
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_LT(timer.elapsed(), 1000);
    {
        const Connection::WholeOperation whole(link);
        timer.restart();
        EXPECT_TRUE(link->read(300).isNull());
        EXPECT_GE(timer.elapsed(), 300);
    }
    // The held controller takes nothing: the card's write FIFO fills, and the write gives up.
    timer.restart();
    EXPECT_FALSE(link->write(QByteArray(8192, 'x'), -1));
    EXPECT_LT(timer.elapsed(), 500);
    link->setCaller({});
}

TEST_F(PciLink, SubscribingSendsCW1AndNothingIsRefused)
{
    startHost({QStringLiteral("B")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    const qsizetype taken = host.commands(1).size();
    EXPECT_TRUE(link->subscribe(UnsolicitedType::Interrupt));
    EXPECT_EQ(host.waitCommands(1, taken + 1).mid(taken), QList<QByteArray>{"CW1"});
    EXPECT_TRUE(link->isSubscribed(UnsolicitedType::DataRecord));

    EXPECT_FALSE(link->subscribe(UnsolicitedType::None));
    EXPECT_EQ(link->errorString(), QStringLiteral("Unsolicited data is always enabled on Pci controllers!"));
    EXPECT_EQ(host.commands(1).size(), taken + 1);
}

TEST_F(PciLink, FirmwareIsJudgedByTheFinalProbeAlone)
{
    startHost({QStringLiteral("B")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    const qsizetype taken = host.commands(1).size();
    const QByteArray image(2000, 'F');
    // The controller takes nothing of the image while it is written: the image write times out.
    bool imageWritten = true;
    link->setImageWriteMs(200);
    link->beforeWrite = [&](const QByteArray &data) {
        if (data == image) {
            ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
        }
    };
    link->afterWrite = [&](const QByteArray &data, bool ok) {
        if (data != image)
            return;
        imageWritten = ok;
        ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
    };
    EXPECT_TRUE(link->writeFirmware(image));
    EXPECT_FALSE(imageWritten);

    // Reset and echo off, the guard, the part of the image the card took, then what the controller, just let go,
    // took of the start-up exchange and the probe. Ending the image's part takes the start-up's empty command, or
    // the probe's when the card was still full; on a loaded machine the exchange may end early.
    const QList<QByteArray> commands = host.commands(1).mid(taken);
    ASSERT_GE(commands.size(), 4);
    EXPECT_EQ(commands.mid(0, 4), (QList<QByteArray>{"\x0F\x13", "EO0", SerializedConnection::firmwareGuard(),
                                                    QByteArray(drevonix::WriteFifoSize, 'F')}));
    QList<QByteArray> startUp = commands.mid(4);
    if (!startUp.isEmpty() && startUp.last().isEmpty())
        startUp.removeLast(); // the probe
    EXPECT_EQ(startUp, QList<QByteArray>({"CW,,1", "DU1"}).mid(0, startUp.size()));
}

TEST_F(PciLink, FirmwareFailsWhenTheFinalProbeGoesUnanswered)
{
    startHost({QStringLiteral("B")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    const qsizetype taken = host.commands(1).size();
    // Everything before the probe goes through: the card takes the whole image and the start-up is answered.
    // Then the controller is held, and the probe (the only bare "\r" written) waits in the card unanswered.
    link->setProbeMs(300);
    link->beforeWrite = [&](const QByteArray &data) {
        if (data == "\r") {
            ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
        }
    };
    EXPECT_FALSE(link->writeFirmware(QByteArray(300, 'F')));

    // Let go, the controller takes the probe last: the image (ended by the start-up's empty command) and the
    // start-up came before it.
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
    EXPECT_EQ(host.waitCommands(1, taken + 7).mid(taken),
              (QList<QByteArray>{"\x0F\x13", "EO0", SerializedConnection::firmwareGuard(), QByteArray(300, 'F'),
                                 "CW,,1", "DU1", ""}));
}

TEST_F(PciLink, CardsAreListedAndAMissingOneLeavesAnUnconnectedLink)
{
    startHost({QStringLiteral("B"), QStringLiteral("B"), QStringLiteral("B")});
    ASSERT_TRUE(host.run(QStringLiteral("remove 2")));
    const QList<AddressInfo> listed = PciConnection::availableDevices();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].address, QStringLiteral("DREVONIX1"));
    EXPECT_EQ(listed[1].address, QStringLiteral("DREVONIX3"));
    for (const AddressInfo &info : listed) {
        EXPECT_TRUE(info.reachable);
        EXPECT_TRUE(info.model.isEmpty() && info.adapterName.isEmpty() && info.adapterAddress.isEmpty());
        EXPECT_EQ(info.serial, 0u);
    }

    // Addresses name the devices in any case; one without a device gives a link that is not connected.
    std::unique_ptr<Connection> present(Connection::create(nullptr, QStringLiteral("drevonix3")));
    ASSERT_TRUE(present);
    EXPECT_EQ(present->type(), Connection::Pci);
    EXPECT_TRUE(present->isConnected());
    std::unique_ptr<Connection> missing(Connection::create(nullptr, QStringLiteral("DREVONIX2")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->type(), Connection::Pci);
    EXPECT_FALSE(missing->isConnected());
    EXPECT_EQ(missing->errorString(), QStringLiteral("Couldn't open pci card: 2"));
    EXPECT_TRUE(missing->command("MG 5", "\r", 50).isNull());
    EXPECT_EQ(missing->errorString(), QStringLiteral("Failed to write!"));
    // Without a time-out a missing device's calls end at once: nothing could ever come.
    EXPECT_FALSE(missing->write("MG 5\r", -1));
    EXPECT_TRUE(missing->read(-1).isNull());
}

TEST_F(PciLink, CallsWithoutATimeOutEndWhenTheCardIsRemoved)
{
    startHost({QStringLiteral("B")});
    ProbedPci *link = startedLink(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->command("MG 5", "\r", -1), QByteArray(" 5.0000\r\n:"));
    ASSERT_TRUE(host.run(QStringLiteral("remove 1")));
    EXPECT_TRUE(link->read(-1).isNull());
    EXPECT_FALSE(link->write("MG 5\r", -1));
}

} // namespace

TEST_F(PciLink, ACardWhoseListeningThreadCannotStartIsRefused)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime looks at memory through a pipe of its own, which a process without descriptors
    // cannot make: its checks report objects that are there as missing.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    startHost({QStringLiteral("B")});
    // A card that listens can serve.
    {
        std::unique_ptr<Connection> link(Connection::create(nullptr, QStringLiteral("DREVONIX1")));
        ASSERT_TRUE(link && link->isConnected());
        EXPECT_TRUE(link->refusal().isNull());
    }
    DescriptorReserve &reserve = DescriptorReserve::instance();
    QThread other;
    {
        FullTable table;
        ASSERT_TRUE(reserve.keep(4));
        table.takeAll();
        // Another thread took one of the reserve's descriptors, and the process has none left to refill it with;
        // but one is free for the card's device.
        ASSERT_TRUE(reserve.startThread(other));
        table.giveBack(1);
        std::unique_ptr<Connection> link(Connection::create(nullptr, QStringLiteral("DREVONIX1")));
        ASSERT_TRUE(link && link->isConnected());
        // The card opened, but nothing it sends unasked could ever arrive.
        EXPECT_EQ(link->refusal(), QString::fromLatin1(Connection::NoDescriptorsRefusal));
        link.reset();
        other.quit();
        other.wait();
        // The tests after this one find no reserve.
        reserve.keep(0);
    }
}
