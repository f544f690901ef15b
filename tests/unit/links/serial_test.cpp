// The serial link against the controller simulator's serial controller on a pseudo-terminal (ctest:
// links.SerialLink, with the modem-line library preloaded).
#include "serialbed.h"

#include "controller.h"
#include "highbytes.h"
#include "linkchecks.h"
#include "printers.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSemaphore>
#include <QSerialPortInfo>

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace linktest;

using SerialLink = SerialBed;

// How often the modem-line library has been asked for a pty's lines (clear-to-send among them).
unsigned long lineQueries()
{
    using Queries = unsigned long (*)();
    static const auto queries = reinterpret_cast<Queries>(dlsym(RTLD_DEFAULT, "corvane_modem_lines_queries"));
    return queries ? queries() : 0;
}

TEST_F(SerialLink, OpensAt115200WithHardwareFlowControl)
{
    ProbedSerial *link = openLink();
    EXPECT_EQ(link->type(), Connection::Serial);
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(link->errorString(), QStringLiteral("Unknown error"));
    const QJsonObject line = sim.line(tty);
    EXPECT_EQ(line.value(QStringLiteral("baud")).toInt(), 115200);
    EXPECT_EQ(line.value(QStringLiteral("stop_bits")).toInt(), 1);
    EXPECT_TRUE(line.value(QStringLiteral("hardware_flow")).toBool());
    EXPECT_TRUE(link->watch()->isActive());
    EXPECT_EQ(link->watch()->interval(), 1000);

    // Made by the factory for a name holding "tty".
    Connection *made = Connection::create(context.get(), directory.filePath(QStringLiteral("ttyNONE")));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->type(), Connection::Serial);
    EXPECT_FALSE(made->isConnected());
}

TEST_F(SerialLink, WritesGoInChunksWithProgress)
{
    ProbedSerial *link = openLink();
    Progress progress(*link);

    QByteArray data(1000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('A' + i % 26);
    ASSERT_TRUE(sim.clear(tty));
    EXPECT_TRUE(link->write(data, 2000));
    EXPECT_EQ(progress.reports, (QList<QPair<size_t, size_t>>{{0, 1000}, {450, 1000}, {900, 1000}}));
    EXPECT_TRUE(waitFor([&] { return sim.received(tty) == data; }));

    // One chunk's worth: no progress.
    progress.reports.clear();
    EXPECT_TRUE(link->write(data.left(450), 2000));
    EXPECT_TRUE(progress.reports.isEmpty());
    EXPECT_TRUE(link->write(QByteArray(), 2000));
}

TEST_F(SerialLink, WriteWaitsForClearToSendAndGivesUp)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    ASSERT_TRUE(sim.clear(tty));
    // The controller holds clear-to-send off; the port watch has no chance to run during the write.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", false}}));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(link->write("MG 1\r", 300));
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_TRUE(link->serialPort()->isOpen());
    // Nothing went out.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", true}}));
    EXPECT_EQ(link->command("MG 2", "\r", 2000), QByteArray(" 2.0000\r\n:"));
    EXPECT_EQ(sim.received(tty), QByteArray("MG 2\r"));
}

TEST_F(SerialLink, WriteEndsWhenTheDeviceGoesAway)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    // The device goes away between two operations; its clear-to-send state stays as it was last seen.
    sim.kill();
    // Even a write without a time-out ends: the port passes nothing on any more.
    EXPECT_FALSE(link->write(QByteArray(1000, 'x'), -1));
}

TEST_F(SerialLink, WriteWithoutATimeOutWaitsForClearToSendAtEaseAndEndsWhenTheDeviceGoesAway)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", false}}));
    // The write waits for clear-to-send; while it does, the lines are looked at a few times at once and then with
    // pauses, about once a millisecond at most. Then the device goes away (its state file stays behind, showing
    // clear-to-send off as before), and the wait ends.
    std::atomic<unsigned long> looksInPause{0};
    std::atomic<qint64> pauseMs{0};
    const pid_t simulator = pid_t(sim.processId());
    std::thread device([&] {
        const unsigned long first = lineQueries();
        while (lineQueries() < first + 50)
            QThread::msleep(1);
        QElapsedTimer pause;
        pause.start();
        const unsigned long before = lineQueries();
        QThread::msleep(300);
        looksInPause = lineQueries() - before;
        pauseMs = pause.elapsed();
        ::kill(simulator, SIGKILL);
    });
    EXPECT_FALSE(link->write("MG 1\r", -1));
    device.join();
    sim.kill();
    EXPECT_LE(looksInPause.load(), quint64(pauseMs.load()) + 50);
    // The port of a device that went away is closed; the next connection test tries to open it again.
    EXPECT_FALSE(link->serialPort()->isOpen());
    EXPECT_FALSE(link->isConnected());
}

TEST_F(SerialLink, ReadWithoutATimeOutEndsWhenTheDeviceGoesAway)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    int disconnects = 0;
    QObject::connect(link, &Connection::disconnected, [&] { ++disconnects; });
    ASSERT_TRUE(sim.set(tty, QStringLiteral("silence"), {{"on", true}}));
    ASSERT_TRUE(link->write("MG 1\r", 2000));
    const pid_t simulator = pid_t(sim.processId());
    std::thread device([&] {
        QThread::msleep(200);
        ::kill(simulator, SIGKILL);
    });
    EXPECT_TRUE(link->read(-1).isNull());
    device.join();
    sim.kill();
    // The failing port is closed, once, and costs nothing more.
    EXPECT_FALSE(link->serialPort()->isOpen());
    EXPECT_EQ(disconnects, 1);
}

// A negative time-out waits without limit, whatever its value: the command goes out and waits for its reply, and
// it still ends when the device goes away.
TEST_F(SerialLink, EveryNegativeTimeOutWaitsWithoutLimit)
{
    ProbedSerial *link = openLink();
    expectNegativeTimeOutsWait(*link, sim, tty);
}

TEST_F(SerialLink, AGoneClientEndsTheWait)
{
    ProbedSerial *link = openLink();
    expectAGoneClientEndsTheWait(*link, sim, tty);
}

TEST_F(SerialLink, ADeviceThatGoesAwayBetweenOperationsIsClosed)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    int disconnects = 0;
    QObject::connect(link, &Connection::disconnected, [&] { ++disconnects; });
    // Its state file stays behind with clear-to-send on: the port watch sees nothing wrong.
    sim.kill();
    EXPECT_TRUE(waitFor([&] { return !link->serialPort()->isOpen(); }));
    EXPECT_EQ(disconnects, 1);
}

TEST_F(SerialLink, ThePortWatchsProbeTakesItsTurnAmongTheControllersJobs)
{
    // A port that is not there yet; once it appears, the port watch opens it and probes the controller, and a
    // command queued meanwhile waits for the probe's end instead of running inside its wait.
    const QString later = directory.filePath(QStringLiteral("ttyLATER"));
    ProbedSerial *link = nullptr;
    auto controller = std::make_shared<Controller>(later.toStdString(), [&](QObject *parent, const QString &name) {
        link = new ProbedSerial(parent, name);
        return link;
    });
    controller->call([] { return true; });
    ASSERT_NE(link, nullptr);

    Simulator second;
    ASSERT_TRUE(second.start(QString(), {}, {QStringLiteral("--tty"), later, QStringLiteral("--modem-dir"), modemDir}))
        << qPrintable(second.error());
    ASSERT_TRUE(second.set(later, QStringLiteral("echo"), {{"on", false}}));
    ASSERT_TRUE(second.set(later, QStringLiteral("reply"), {{"command", ""}, {"reply", ":"}, {"delay_ms", 500}}));
    QElapsedTimer timer;
    timer.start();
    while (!second.commands(later).contains(QString())) {
        ASSERT_LT(timer.elapsed(), 10000) << "the port watch did not probe";
        QThread::msleep(5);
    }
    auto reply = std::make_shared<QByteArray>();
    auto done = std::make_shared<QSemaphore>();
    controller->post([controller = controller.get(), link, reply, done] {
        {
            QMutexLocker lock(&controller->mutex);
            *reply = link->command("MG 1", "\r", 2000);
        }
        done->release();
    });
    ASSERT_TRUE(done->tryAcquire(1, 10000));
    EXPECT_EQ(*reply, QByteArray(" 1.0000\r\n:"));
    EXPECT_EQ(second.commands(later), (QStringList{QString(), "MG 1"}));
    controller.reset();
}

TEST_F(SerialLink, AnAnswerThatIsDueWaitsForNoLongWriteOfTheNextJob)
{
    // A call's answer may go out while the next job waits for the controller; a next job that waits for
    // clear-to-send, without a time-out, does not hold it up either.
    ProbedSerial *link = nullptr;
    auto controller = std::make_shared<Controller>(tty.toStdString(), [&](QObject *parent, const QString &name) {
        link = new ProbedSerial(parent, name);
        return link;
    });
    controller->call([] { return true; });
    ASSERT_NE(link, nullptr);

    // The jobs queue up behind one that holds the link's thread, so that the port watch cannot come between.
    auto gate = std::make_shared<QSemaphore>();
    auto answered = std::make_shared<QSemaphore>();
    auto written = std::make_shared<std::atomic<int>>(-1);
    Controller *c = controller.get();
    c->post([gate] { gate->acquire(); });
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", false}}));
    c->post([c, link, answered] {
        {
            QMutexLocker lock(&c->mutex);
            EXPECT_TRUE(link->isConnected());
        }
        c->afterJob([answered] { answered->release(); });
    });
    c->post([c, link, written] {
        QMutexLocker lock(&c->mutex);
        *written = link->write("MG 1\r", -1);
    });
    const pid_t simulator = pid_t(sim.processId());
    gate->release();
    EXPECT_TRUE(answered->tryAcquire(1, 10000));
    EXPECT_EQ(written->load(), -1);
    ::kill(simulator, SIGKILL);
    controller->call([] { return true; });
    EXPECT_EQ(written->load(), 0);
    sim.kill();
    controller.reset();
}

TEST_F(SerialLink, DroppedClearToSendClosesThePortUntilTheNextConnectionTest)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    int disconnects = 0;
    QObject::connect(link, &Connection::disconnected, [&] { ++disconnects; });

    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", false}}));
    // Within about a second of idle time, the watch closes the port and stops itself.
    EXPECT_TRUE(waitFor([&] { return !link->serialPort()->isOpen(); }, 5000));
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(link->watch()->isActive());

    // The next connection test opens the port again and probes the controller.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", true}}));
    ASSERT_TRUE(sim.clear(tty));
    EXPECT_TRUE(link->isConnected());
    EXPECT_TRUE(link->serialPort()->isOpen());
    EXPECT_EQ(sim.commands(tty), QStringList{QString()});
    EXPECT_TRUE(link->watch()->isActive());
}

TEST_F(SerialLink, APortReopenedUnderASilentControllerIsNotConnectedOnceAndThenStaysOpen)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", false}}));
    ASSERT_TRUE(waitFor([&] { return !link->serialPort()->isOpen(); }, 5000));

    // Clear-to-send is back, but the controller answers nothing: the connection test reopens the port, probes it
    // and answers false. The port stays open; the watch stays stopped.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("cts"), {{"on", true}}));
    ASSERT_TRUE(sim.set(tty, QStringLiteral("silence"), {{"on", true}}));
    ASSERT_TRUE(sim.clear(tty));
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(link->serialPort()->isOpen());
    EXPECT_FALSE(link->watch()->isActive());

    // The next test finds the port open and answers true without a probe, which the silence would leave unanswered.
    EXPECT_TRUE(link->isConnected());
    // Once the controller speaks again, the test's command is the first after that one probe.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("silence"), {{"on", false}}));
    EXPECT_EQ(link->command("MG 1", "\r", 2000), QByteArray(" 1.0000\r\n:"));
    EXPECT_EQ(sim.commands(tty), (QStringList{QString(), "MG 1"}));
}

TEST_F(SerialLink, PortThatAppearsLaterIsOpenedAtTheLinksSettings)
{
    const QString later = directory.filePath(QStringLiteral("ttyLATER"));
    ProbedSerial *link = openLink(later);
    EXPECT_FALSE(link->isConnected());
    EXPECT_NE(link->errorString(), QStringLiteral("Unknown error"));

    Simulator second;
    ASSERT_TRUE(second.start(QString(), {}, {QStringLiteral("--tty"), later, QStringLiteral("--modem-dir"), modemDir}))
        << qPrintable(second.error());
    // The port watch keeps trying; once the port is there it opens it at 115200 with hardware flow control.
    EXPECT_TRUE(waitFor([&] { return link->serialPort()->isOpen(); }, 10000));
    const QJsonObject line = second.line(later);
    EXPECT_EQ(line.value(QStringLiteral("baud")).toInt(), 115200);
    EXPECT_TRUE(line.value(QStringLiteral("hardware_flow")).toBool());
    closeLink(link);
}

TEST_F(SerialLink, ClosingTheLinkFreesThePort)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    int disconnects = 0;
    QObject::connect(link, &Connection::disconnected, [&] { ++disconnects; });
    QSerialPort *port = link->serialPort();
    delete link;
    // Once when the port closes, once when the link part ends.
    EXPECT_EQ(disconnects, 2);
    EXPECT_FALSE(port->isOpen());
    delete port;

    ProbedSerial *next = openLink();
    EXPECT_TRUE(next->serialPort()->isOpen()) << qPrintable(next->errorString());
    EXPECT_EQ(next->command("MG 3", "\r", 2000), QByteArray(" 3.0000\r\n:"));
}

TEST_F(SerialLink, RepliesMessagesAndDataRecordsShareTheLine)
{
    ProbedSerial *link = openLink();
    QList<QByteArray> messages;
    QObject::connect(link, &Connection::messageReceived, [&](const QByteArray &m) { messages.append(m); });

    // A reply that follows a block of nothing but message bytes: the read waits on for the reply.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("reply"),
                        {{"command", "MG 1"},
                         {"reply", Simulator::latin1(high("DONE\r\n") + " 1.0000\r\n:")},
                         {"segments", QJsonArray{6}},
                         {"gap_ms", 200}}));
    EXPECT_EQ(link->command("MG 1", "\r", 2000), QByteArray(" 1.0000\r\n:"));
    EXPECT_EQ(messages, QList<QByteArray>{"DONE\r\n"});

    // A data record comes as reply bytes, its high bytes kept.
    const QByteArray reply = link->command("QR", "\r", 2000);
    ASSERT_EQ(reply.size(), 161);
    EXPECT_EQ(quint8(reply.at(0)), 0x87);
    EXPECT_EQ(quint8(reply.at(2)) | quint8(reply.at(3)) << 8, 160);
    EXPECT_TRUE(reply.mid(4, 156).contains(char(0xC1)));
    EXPECT_TRUE(reply.endsWith(':'));
    EXPECT_EQ(messages.size(), 1);
}

// A reply that comes after its command's time-out waits on the line (here in the system's buffer of the port, as
// when it came while the link was busy): before the next client command it is dropped, the messages that came
// among it go out as ever, and the command gets its own reply. A command that writes nothing reads what waits.
TEST_F(SerialLink, ALateReplyIsDroppedBeforeTheNextClientCommand)
{
    ProbedSerial *link = openLink();
    QList<QByteArray> messages;
    QObject::connect(link, &Connection::messageReceived, [&](const QByteArray &m) { messages.append(m); });
    const QByteArray late = " 8.0" + high("A1\r\n") + "000\r\n:";
    ASSERT_TRUE(sim.set(tty, QStringLiteral("reply"),
                        {{"command", "MG 8"}, {"reply", Simulator::latin1(late)}, {"delay_ms", 300}, {"times", 2}}));
    const int port = int(link->serialPort()->handle());

    EXPECT_EQ(droppedBeforeACall(*link), 0);
    EXPECT_TRUE(link->clientCommand("MG 8", "\r", 100).isNull());
    ASSERT_TRUE(waitUnread(port, int(late.size())));
    EXPECT_EQ(droppedBeforeACall(*link), 10);
    EXPECT_EQ(messages, QList<QByteArray>{"A1\r\n"});
    EXPECT_EQ(link->command("MG 9", "\r", 2000), QByteArray(" 9.0000\r\n:"));
    EXPECT_EQ(droppedBeforeACall(*link), 0);
    EXPECT_EQ(link->command("MG 10", "\r", 2000), QByteArray(" 10.0000\r\n:"));

    EXPECT_EQ(droppedBeforeACall(*link), 0);
    EXPECT_TRUE(link->clientCommand("MG 8", "\r", 100).isNull());
    ASSERT_TRUE(waitUnread(port, int(late.size())));
    EXPECT_EQ(link->command("", "", 2000), QByteArray(" 8.0000\r\n:"));
    EXPECT_EQ(messages.size(), 2);

    // Bytes that no command waits for, taken in while the link waited for its next operation.
    ASSERT_TRUE(sim.request({{"op", "send"}, {"address", tty}, {"kind", "raw"}, {"bytes", " 7.0000\r\n:"}})
                    .value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(waitFor([&] { return link->pendingReply() == " 7.0000\r\n:"; }));
    EXPECT_EQ(droppedBeforeACall(*link), 10);
    EXPECT_EQ(link->command("MG 11", "\r", 2000), QByteArray(" 11.0000\r\n:"));
}

// While a reply is owed, a controller that answers nothing cannot be brought into step: the link says so and still
// owes, until the controller answers again.
TEST_F(SerialLink, NoStepWithoutAnAnswer)
{
    const auto link = openLink();
    expectNoStepWithoutAnAnswer(*link, sim, tty);
}

TEST_F(SerialLink, EchoingControllerIsAnsweredWithoutItsEcho)
{
    ASSERT_TRUE(sim.set(tty, QStringLiteral("echo"), {{"on", true}}));
    ProbedSerial *link = openLink();
    EXPECT_EQ(link->command("MG 5", "\r", 2000), QByteArray(" 5.0000\r\n:"));
    EXPECT_EQ(link->command("MG 6", "\r", 2000), QByteArray(" 6.0000\r\n:"));
    EXPECT_EQ(sim.commands(tty), (QStringList{"MG 5", "EO0", "MG 6"}));
}

TEST_F(SerialLink, SubscribesToMessagesOnly)
{
    ProbedSerial *link = openLink();
    QList<QByteArray> messages;
    QObject::connect(link, &Connection::messageReceived, [&](const QByteArray &m) { messages.append(m); });

    EXPECT_TRUE(link->subscribe(UnsolicitedType::Message));
    EXPECT_EQ(sim.commands(tty), (QStringList{"CW1", "CFS"}));
    sim.request(QJsonObject{{"op", "send"}, {"address", tty}, {"kind", "message"}, {"bytes", "Axis A done\r\n"}});
    EXPECT_TRUE(waitFor([&] { return messages == QList<QByteArray>{"Axis A done\r\n"}; }));

    ASSERT_TRUE(sim.clear(tty));
    EXPECT_TRUE(link->subscribe(UnsolicitedType::None));
    EXPECT_EQ(sim.commands(tty), (QStringList{"CW1", "CFA"}));
    // Messages go elsewhere now.
    EXPECT_EQ(sim.request(QJsonObject{{"op", "send"}, {"address", tty}, {"kind", "message"}, {"bytes", "x"}})
                  .value(QStringLiteral("sent"))
                  .toInt(),
              0);

    ASSERT_TRUE(sim.clear(tty));
    for (const UnsolicitedType types : {UnsolicitedType::Message | UnsolicitedType::Interrupt,
                                        UnsolicitedType::DataRecord}) {
        EXPECT_FALSE(link->subscribe(types));
        EXPECT_EQ(link->errorString(), QStringLiteral("Only messages are supported on serial connections!"));
    }
    EXPECT_TRUE(sim.commands(tty).isEmpty());
}

TEST_F(SerialLink, BaudRateChangeIsProbed)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());

    // A controller that follows.
    EXPECT_TRUE(link->setBaudRate(9600)) << qPrintable(link->errorString());
    EXPECT_EQ(lineBaud(), 9600);

    // One that stays at its speed: no answer, and the port keeps the new rate.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("baud"), {{"rate", 9600}}));
    EXPECT_FALSE(link->setBaudRate(19200));
    EXPECT_EQ(link->errorString(), QStringLiteral("No response from controller after setting baud rate"));
    EXPECT_EQ(lineBaud(), 19200);

    // A rate the port refuses: 4294967295 reaches the port as -1.
    EXPECT_FALSE(link->setBaudRate(4294967295ull));
    EXPECT_EQ(link->errorString(), QStringLiteral("Failed to set baud rate on port"));
    EXPECT_EQ(lineBaud(), 19200);

    // An answer that holds no prompt once the echo is cut off.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("baud"), {{"rate", QJsonValue()}}));
    ASSERT_TRUE(sim.set(tty, QStringLiteral("reply"), {{"command", ""}, {"reply", "\r:"}, {"times", 1}}));
    EXPECT_FALSE(link->setBaudRate(115200));
    EXPECT_EQ(link->errorString(), QStringLiteral("Bad response from controller after setting baud rate"));
}

TEST_F(SerialLink, LoaderPromptIsRecognisedByItsPromptByte)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    EXPECT_FALSE(link->isAtLoaderPrompt());
    ASSERT_TRUE(sim.set(tty, QStringLiteral("loader_prompt"), {{"on", true}}));
    EXPECT_TRUE(link->isAtLoaderPrompt());
    // At the loader prompt, preparing the link sends nothing beyond that test.
    ASSERT_TRUE(sim.clear(tty));
    link->prepareLink();
    EXPECT_EQ(sim.received(tty), QByteArray("\r"));
}

// Clients name serial ports: a name opens only a terminal device, found in /dev or by a path without "." or "..".
// Anything else is refused as a port that does not exist, and nothing is opened or locked on the way, not even for
// a look (inotify tells).
TEST(SerialPorts, OnlyATerminalDeviceIsOpenedOrLocked)
{
    QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/links-ports-XXXXXX"));
    ASSERT_TRUE(directory.isValid());
    const QString dir = directory.path();
    const auto path = [&](const char *name) { return dir + u'/' + QLatin1String(name); };
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    {
        QFile file(path("ttyFILE"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("ttyFIFO")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(path("ttyFILE"), path("ttyLINK")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), path("ttyNULL")));
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("sub")));
    int master = -1, slave = -1;
    char ptyName[64];
    ASSERT_EQ(::openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    ::close(slave);
    ASSERT_TRUE(QFile::link(QString::fromLatin1(ptyName), path("ttyPTY")));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char *name : {"ttyFILE", "ttyFIFO"})
        ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(path(name)).constData(), IN_OPEN), 0);
    // The port's lock file would go into the first of these that exists.
    for (const char *lockDir : {"/var/lock", "/run/lock"})
        ::inotify_add_watch(watch, lockDir, IN_CREATE);
    const QByteArray ours = QFile::encodeName(QFileInfo(dir).fileName());
    const QByteArray ptyLock = "LCK.." + QFile::encodeName(path("ttyPTY")).replace('/', '_');

    const QString missing = ProbedSerial(context.get(), path("ttyNONE")).errorString();
    EXPECT_FALSE(missing.isEmpty());
    const QString refused[] = {path("ttyFILE"), path("ttyFIFO"), path("ttyLINK"), path("ttyNULL"),
                               dir + QStringLiteral("/sub/../ttyPTY"), dir + QStringLiteral("/./ttyPTY"),
                               path("ttyPTY") + QChar(0), QStringLiteral("../..") + path("ttyFILE"),
                               QStringLiteral("./tty") + dir, dir + QStringLiteral("/sub")};
    for (const QString &name : refused) {
        SCOPED_TRACE(name.toStdString());
        ProbedSerial *link = new ProbedSerial(context.get(), name);
        EXPECT_FALSE(link->serialPort()->isOpen());
        EXPECT_FALSE(link->isConnected());
        EXPECT_EQ(link->errorString(), missing);
    }
    // The pty, through its link, is a port like any other.
    ProbedSerial *pty = new ProbedSerial(context.get(), path("ttyPTY"));
    EXPECT_TRUE(pty->serialPort()->isOpen()) << qPrintable(pty->errorString());
    context.reset();

    char events[4096];
    QStringList seen;
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char *at = events; at < events + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            const QByteArray name(event->len ? event->name : "");
            if (event->mask & IN_OPEN)
                seen << QStringLiteral("opened a watched file");
            else if (name.contains(ours) && name != ptyLock)
                seen << QStringLiteral("lock file ") + QString::fromLocal8Bit(name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    ::close(master);
    EXPECT_TRUE(seen.isEmpty()) << qPrintable(seen.join(u'\n'));
}

// Only serial ports are ports: the devices of the system's serial drivers and pseudo-terminal slaves (virtual
// serial ports, test beds). The server's own terminal, the consoles and the pseudo-terminal master are refused as a
// port that does not exist, and never opened (that would put them into raw mode with hardware flow control).
TEST(SerialPorts, OnlySerialDevicesAndPseudoTerminalSlavesAreOpened)
{
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    const QString missing = ProbedSerial(context.get(), QStringLiteral("/dev/ttyNONE")).errorString();
    int refusedHere = 0;
    for (const char *name : {"/dev/tty", "tty", "/dev/console", "console", "/dev/ptmx", "ptmx", "/dev/pts/ptmx",
                             "/dev/tty0", "tty0", "/dev/tty1", "tty1", "/dev/tty63"}) {
        SCOPED_TRACE(name);
        const QString location = name[0] == '/' ? QString::fromLatin1(name) : QStringLiteral("/dev/") + name;
        struct stat status;
        if (::stat(QFile::encodeName(location).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
            continue;
        ++refusedHere;
        dev_t device = 0;
        if (SerialConnection::mayOpen(QString::fromLatin1(name), &device)) {
            ADD_FAILURE() << "taken for a serial port";
            continue;
        }
        ProbedSerial *link = new ProbedSerial(context.get(), QString::fromLatin1(name));
        EXPECT_FALSE(link->serialPort()->isOpen());
        EXPECT_FALSE(link->isConnected());
        EXPECT_EQ(link->errorString(), missing);
    }
    EXPECT_GT(refusedHere, 0) << "none of the names is a device here";

    int master = -1, slave = -1;
    char ptyName[64];
    ASSERT_EQ(::openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    ProbedSerial *pty = new ProbedSerial(context.get(), QString::fromLatin1(ptyName));
    EXPECT_TRUE(pty->serialPort()->isOpen()) << qPrintable(pty->errorString());
    context.reset();
    ::close(slave);
    ::close(master);

    // The serial ports the listing offers (where the machine has any) are ports, by name and by path; not opened
    // here, since anything may be attached to them.
    for (const AddressInfo &info : SerialConnection::availablePorts()) {
        const QString location = QStringLiteral("/dev/") + info.address;
        SCOPED_TRACE(location.toStdString());
        struct stat status;
        ASSERT_EQ(::stat(QFile::encodeName(location).constData(), &status), 0);
        for (const QString &name : {info.address, location}) {
            dev_t device = 0;
            EXPECT_TRUE(SerialConnection::mayOpen(name, &device));
            EXPECT_EQ(device, status.st_rdev);
        }
    }
}

// A terminal of the server's own is no port, whatever name leads to it: here a pseudo-terminal on the test's
// standard input, output or error in turn. It is refused as a port that does not exist and left as it was; on none
// of them, it is a port like any other.
TEST(SerialPorts, ATerminalOnStandardInputOutputOrErrorIsNoPort)
{
    QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/links-own-XXXXXX"));
    ASSERT_TRUE(directory.isValid());
    int master = -1, slave = -1;
    char ptyName[64];
    ASSERT_EQ(::openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    const QString name = QString::fromLatin1(ptyName);
    const QString link = directory.filePath(QStringLiteral("ttyOWN"));
    ASSERT_TRUE(QFile::link(name, link));
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    const QString missing = ProbedSerial(context.get(), directory.filePath(QStringLiteral("ttyNONE"))).errorString();

    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(descriptor);
        // Nothing is written while the pty stands in: nobody reads its other side.
        const int saved = ::dup(descriptor);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(::dup2(slave, descriptor), descriptor);
        dev_t device = 0;
        const bool byName = SerialConnection::mayOpen(name, &device);
        const bool byLink = SerialConnection::mayOpen(link, &device);
        ProbedSerial *opened = new ProbedSerial(context.get(), link);
        const bool open = opened->serialPort()->isOpen();
        const bool connected = opened->isConnected();
        const QString error = opened->errorString();
        ::dup2(saved, descriptor);
        ::close(saved);
        EXPECT_FALSE(byName);
        EXPECT_FALSE(byLink);
        EXPECT_FALSE(open);
        EXPECT_FALSE(connected);
        EXPECT_EQ(error, missing);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(::cfgetispeed(&after), ::cfgetispeed(&before));
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    dev_t device = 0;
    EXPECT_TRUE(SerialConnection::mayOpen(name, &device));
    EXPECT_TRUE(SerialConnection::mayOpen(link, &device));
    context.reset();
    ::close(slave);
    ::close(master);
}

// The port listing: the model and serial number follow from the manufacturer and serial-number texts.
TEST(SerialPorts, RecordsFollowTheManufacturerAndSerialTexts)
{
    struct Case
    {
        const char *manufacturer;
        const char *description;
        const char *serial;
        const char *model;
        quint32 number;
    };
    const Case cases[] = {
        {"Velmora", "VXS-310 controller", "12345", "VXS-310 controller", 12345},
        {"Velmora Motion Control", "USB serial", "77", "VXS-200", 77},
        {"velmora", "VXS-310 controller", "1", "", 1},               // the manufacturer text is compared exactly
        {"FTDI", "USB serial", "4294967295", "", 4294967295u},
        {"FTDI", "USB serial", "4294967296", "", 0},                 // beyond 32 bits
        {"", "", "A1B2C3", "", 0},                                    // no number
        {"", "", "-5", "", 0},
        {"", "", "", "", 0},
    };
    for (const Case &c : cases) {
        const AddressInfo info = SerialConnection::portRecord(QStringLiteral("ttyUSB0"), c.description,
                                                              c.manufacturer, c.serial);
        EXPECT_EQ(info.address, QStringLiteral("ttyUSB0"));
        EXPECT_EQ(info.model, QString::fromLatin1(c.model)) << c.manufacturer << " / " << c.description;
        EXPECT_EQ(info.serial, c.number) << c.serial;
        EXPECT_TRUE(info.adapterName.isEmpty() && info.adapterAddress.isEmpty());
        EXPECT_TRUE(info.reachable);
    }
}

} // namespace
