// The PCI card client against drevonix-host: opening, draining what an earlier user left, the controller's
// start-up exchange, the listening loop's three signals, and its end: by the destructor with and without a
// status byte in flight, and when the card is removed under it.

#include "highbytes.h"
#include "pcibed.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <limits>
#include <memory>
#include <thread>

using namespace linktest;
using platform::deviceIoCounts;

namespace {

using PciDriver = PciBed;

TEST_F(PciDriver, AMissingDeviceIsNotOpenedAndNothingIsWritten)
{
    startHost({QStringLiteral("B")});
    const auto before = deviceIoCounts();
    auto driver = std::make_unique<Driver>(nullptr, QStringLiteral("DREVONIX5"));
    EXPECT_FALSE(driver->isOpen());
    EXPECT_EQ(driver->errorString(), QStringLiteral("Couldn't open pci card: 2"));
    EXPECT_FALSE(driver->isRunning());
    // Every call on it fails at once; destroying it writes nothing either.
    EXPECT_EQ(driver->write("MG 5\r"), 0);
    EXPECT_TRUE(driver->readMessage().isEmpty());
    driver.reset();
    EXPECT_EQ(deviceIoCounts().writes, before.writes);
    EXPECT_TRUE(host.commands(1).isEmpty());
}

TEST_F(PciDriver, WhatAnEarlierUserLeftIsDrainedBeforeTheStartUpExchange)
{
    // Card 1 has data records, card 2 (CardModelD) has none: its record wait is refused.
    startHost({QStringLiteral("B"), QStringLiteral("D")});
    const QByteArray staleRecord = QByteArray::fromHex("8100060061");
    ASSERT_TRUE(host.run(QStringLiteral("reply 1 stale")));
    ASSERT_TRUE(host.run(QStringLiteral("status 1 7")));
    ASSERT_TRUE(host.run(QStringLiteral("status 1 0"))); // a status byte 0 does not end the draining
    ASSERT_TRUE(host.run(QStringLiteral("record 1 ") + QString::fromLatin1(staleRecord.toHex())));
    ASSERT_TRUE(host.run(QStringLiteral("record 2 ") + QString::fromLatin1(staleRecord.toHex())));
    // 0xBB for the reply, 7, 0, 0xBC for the record.
    ASSERT_TRUE(waitQueueCount(1, drevonix::QueueCountStatusBytes, 4));
    ASSERT_TRUE(waitQueueCount(1, drevonix::QueueCountRecords, 1));
    ASSERT_TRUE(waitQueueCount(2, drevonix::QueueCountRecords, 1));

    auto driver = std::make_unique<Driver>(nullptr, QStringLiteral("DREVONIX1"));
    DriverSignals got(*driver);
    ASSERT_TRUE(driver->isOpen());

    // Fresh items come through, and none of the stale ones before them.
    ASSERT_TRUE(host.run(QStringLiteral("status 1 9")));
    ASSERT_TRUE(host.run(QStringLiteral("record 1 810006006200")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.records.isEmpty(); }));
    EXPECT_EQ(got.lists().interrupts, QList<uint8_t>{9});
    // The record comes from the card's 512-byte window, as the driver reads it.
    ASSERT_EQ(got.lists().records.size(), 1);
    EXPECT_TRUE(got.lists().records[0].startsWith(QByteArray::fromHex("810006006200")));
    for (const QByteArray &data : got.lists().data)
        EXPECT_FALSE(data.contains("stale"));
    driver.reset();

    // Without data records the record wait is refused at once: the draining ends and the record stays queued.
    driver = std::make_unique<Driver>(nullptr, QStringLiteral("DREVONIX2"));
    EXPECT_TRUE(driver->isOpen());
    driver.reset();
    EXPECT_EQ(queueCount(2, drevonix::QueueCountRecords), 1);
}

TEST_F(PciDriver, AControllerThatNeverAnswersFailsTheStartUpButIsListenedTo)
{
    startHost({QStringLiteral("B")});
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
    ASSERT_TRUE(host.run(QStringLiteral("reply 1 stale")));
    ASSERT_TRUE(waitQueueCount(1, drevonix::QueueCountReadFifo, 5));
    constexpr int AnswerMs = 300;
    const auto before = deviceIoCounts();
    QElapsedTimer timer;
    timer.start();
    auto driver = std::make_unique<Driver>(nullptr, QStringLiteral("DREVONIX1"), AnswerMs);
    const qint64 took = timer.elapsed();
    const auto after = deviceIoCounts();
    DriverSignals got(*driver);
    EXPECT_TRUE(driver->isOpen());
    EXPECT_EQ(driver->errorString(), QStringLiteral("Failed to initialize controller!"));
    EXPECT_TRUE(driver->isRunning());
    // The empty command, the only one sent, was given its whole time to be answered, with pauses between the
    // reads: two drain the stale bytes, then they follow at once for about a millisecond, then at most about one a
    // millisecond.
    EXPECT_GE(took, AnswerMs);
    EXPECT_EQ(after.writes - before.writes, 1u);
    EXPECT_LE(after.reads - before.reads, 2u + quint64(took) + MaxSpinLooks);

    // When the controller takes the command at last, its answer goes nowhere; what comes after it is handed on.
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
    EXPECT_EQ(host.waitCommands(1, 1), QList<QByteArray>{""});
    ASSERT_TRUE(host.run(QStringLiteral("message 1 after")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.data.isEmpty(); }));
    EXPECT_EQ(got.lists().data, QList<QByteArray>{high("after")});

    // The destructor's farewell is answered: its status byte ends the loop's wait.
    driver.reset();
    EXPECT_EQ(host.waitCommands(1, 3), (QList<QByteArray>{"", "CW,,1", ""}));
}

TEST_F(PciDriver, AStartUpAnswerThatComesLateIsWaitedForOrNeverHandedOn)
{
    // The controller is held while the start-up begins. Let go a little later, within the answer time, the
    // start-up goes through; let go only once the start-up has given up, it has failed, and the late answers are
    // taken out of what the card says. (The second case waits for the start-up's end rather than for a time, so
    // that a slow machine cannot make the controller answer in time after all.)
    startHost({QStringLiteral("B"), QStringLiteral("B")});
    constexpr int AnswerMs = 400;
    constexpr int AfterTheStartUp = -1;
    for (const auto &[card, releaseMs] : {std::pair{1, 150}, std::pair{2, AfterTheStartUp}}) {
        SCOPED_TRACE(releaseMs);
        ASSERT_TRUE(host.run(QStringLiteral("hold %1 on").arg(card)));
        // The start-up runs in a thread of its own while this one lets the controller go.
        std::unique_ptr<Driver> driver;
        std::thread open([&, card = card] {
            driver = std::make_unique<Driver>(nullptr, QStringLiteral("DREVONIX%1").arg(card), AnswerMs);
            driver->moveToThread(QCoreApplication::instance()->thread());
        });
        if (releaseMs == AfterTheStartUp)
            open.join();
        else
            QThread::msleep(releaseMs);
        ASSERT_TRUE(host.run(QStringLiteral("hold %1 off").arg(card)));
        if (open.joinable())
            open.join();
        DriverSignals got(*driver);
        EXPECT_EQ(driver->errorString() == QLatin1String("Unknown error"), releaseMs != AfterTheStartUp);
        // The controller answers in order: once it has answered a command of the test's, whatever the start-up
        // still owed has come.
        ASSERT_GT(driver->write("MG 1\r"), 0);
        ASSERT_TRUE(got.waitUntil([](auto &l) { return l.data.join().endsWith(":"); }));
        EXPECT_EQ(got.lists().data.join(), QByteArray(" 1.0000\r\n:"));
        driver.reset();
    }
}

TEST_F(PciDriver, StatusBytesBecomeSignalsByTheirRole)
{
    startHost({QStringLiteral("B")});
    auto started = startedDriver(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(started);
    Driver &driver = *started;
    DriverSignals got(driver);

    // 0xBA means nothing to the link, 0xBB with nothing in the read FIFO brings nothing; status bytes come in
    // order, so once 7 is there the two before it have been handled.
    ASSERT_TRUE(host.run(QStringLiteral("status 1 186")));
    ASSERT_TRUE(host.run(QStringLiteral("status 1 187")));
    ASSERT_TRUE(host.run(QStringLiteral("status 1 7")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.interrupts.isEmpty(); }));
    EXPECT_EQ(got.lists().interrupts, QList<uint8_t>{7});
    EXPECT_TRUE(got.lists().data.isEmpty());

    ASSERT_TRUE(host.run(QStringLiteral("message 1 Axis A done")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.data.isEmpty(); }));
    EXPECT_EQ(got.lists().data, QList<QByteArray>{high("Axis A done")});
    ASSERT_TRUE(host.run(QStringLiteral("record 1 8100080001020300")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.records.isEmpty(); }));
    ASSERT_EQ(got.lists().records.size(), 1);
    EXPECT_TRUE(got.lists().records[0].startsWith(QByteArray::fromHex("8100080001020300")));

    // One write takes at most 512 bytes, and only as many as the card's write FIFO has room for.
    EXPECT_EQ(driver.write(QByteArray(700, 'x')), qint64(drevonix::WriteFifoSize));
}

TEST_F(PciDriver, AStartUpWhileTheLoopListensCountsTheAnswersTheLoopRead)
{
    // As after a firmware write: the listening thread takes the controller's answer when its status byte comes
    // first, about every other time, and hands nothing on while the exchange runs. The exchange counts such an
    // answer as its own; none of them is handed on, not even one that comes late.
    startHost({QStringLiteral("B")});
    auto driver = startedDriver(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(driver);
    DriverSignals got(*driver);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(driver->initializeController());
    ASSERT_TRUE(host.run(QStringLiteral("message 1 done")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.data.isEmpty(); }));
    EXPECT_EQ(got.lists().data, QList<QByteArray>{high("done")});
}

TEST_F(PciDriver, DestructionEndsTheWaitOfACardThatSaysNothing)
{
    startHost({QStringLiteral("B")});
    auto driver = startedDriver(QStringLiteral("DREVONIX1"));
    ASSERT_TRUE(driver);
    DriverSignals got(*driver);
    // The device calls issued by the time the listening thread hands on a status byte: its next wait is the one
    // after them.
    auto issued = std::make_shared<std::atomic<quint64>>(std::numeric_limits<quint64>::max());
    QObject::connect(driver.get(), &Driver::interruptReceived, driver.get(),
                     [issued] { *issued = deviceIoCounts().controls; }, Qt::DirectConnection);
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 on")));
    // Status bytes come in order: once this one is through and the loop waits again, nothing is left to come.
    ASSERT_TRUE(host.run(QStringLiteral("status 1 9")));
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.interrupts.isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] {
        const quint64 before = *issued;
        return before != std::numeric_limits<quint64>::max() && deviceIoCounts().controls > before;
    }));
    const auto before = deviceIoCounts();
    QElapsedTimer timer;
    timer.start();
    driver.reset();
    // The farewell got no answer: after its second the loop's wait was cancelled, and that is no news.
    EXPECT_GE(timer.elapsed(), qint64(Driver::StopWaitMs));
    EXPECT_GE(deviceIoCounts().cancels - before.cancels, 1u);
    EXPECT_EQ(got.lists().interrupts, QList<uint8_t>{9});
    // The device is free again at once.
    EXPECT_EQ(queueCount(1, drevonix::QueueCountRecords), 0);
    const qsizetype taken = host.commands(1).size();
    ASSERT_TRUE(host.run(QStringLiteral("hold 1 off")));
    EXPECT_EQ(host.waitCommands(1, taken + 2).mid(taken), (QList<QByteArray>{"CW,,1", ""}));
}

TEST_F(PciDriver, ARemovedCardIsReportedOnceAndTheLoopEnds)
{
    startHost({QStringLiteral("B")});
    auto driver = std::make_unique<Driver>(nullptr, QStringLiteral("DREVONIX1"));
    DriverSignals got(*driver);
    ASSERT_TRUE(host.run(QStringLiteral("remove 1")));
    // The failed wait is reported as the interrupt status 0, once; the loop stops without spinning.
    ASSERT_TRUE(got.waitUntil([](auto &l) { return !l.interrupts.isEmpty(); }));
    ASSERT_TRUE(driver->wait(QDeadlineTimer(LongMs)));
    EXPECT_EQ(got.lists().interrupts, QList<uint8_t>{0});
    EXPECT_FALSE(driver->isUsable());
    EXPECT_TRUE(driver->isOpen());
    driver.reset();
}

} // namespace
