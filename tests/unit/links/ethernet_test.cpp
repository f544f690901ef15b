// The Ethernet link against the controller simulator, over real TCP between namespaces of a test bed. ctest
// runs these in a bed (links.EthernetLink); run directly, outside a bed, they are skipped.
#include "ethernetbed.h"
#include "linkchecks.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include "printers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using namespace linktest;

TEST_F(EthernetLink, OpensATunedCommandChannel)
{
    std::unique_ptr<Connection> created(Connection::create(nullptr, controller));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->type(), Connection::Ethernet);
    EXPECT_STREQ(created->metaObject()->className(), "Connection");
    EXPECT_TRUE(created->isConnected());
    created.reset();

    const auto link = connectedLink();
    EXPECT_EQ(link->errorString(), QStringLiteral("Unknown error"));
    EXPECT_EQ(link->socket()->peerPort(), 23);
    EXPECT_EQ(link->socket()->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    EXPECT_EQ(link->keepAlive(), 1000);
    const auto applied = link->applied();
    ASSERT_TRUE(applied.has_value());
    EXPECT_TRUE(applied->enabled);
    EXPECT_EQ(applied->idleSeconds, 1);
    EXPECT_EQ(applied->intervalSeconds, 1); // 100 ms, rounded up to what the system counts in
    EXPECT_EQ(applied->probeCount, platform::KeepAliveProbeCount);

    // The controller holds a handle for the connection from the port the link noted.
    EXPECT_FALSE(handleOf(*link).isEmpty())
        << "handles: " << QJsonDocument(sim.handles(controller)).toJson().constData();

    // While a controller handle is held for unsolicited data, the link is whole only with its UDP socket.
    link->holdHandle('B');
    EXPECT_FALSE(link->isConnected());
    link->holdHandle(0);
    EXPECT_TRUE(link->isConnected());
}

TEST_F(EthernetLink, CommandExchange)
{
    const auto link = connectedLink();
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"),
                        {{"command", "MG 1"}, {"reply", "1.25\r\n:"}, {"segments", QJsonArray{3, 4}}, {"gap_ms", 100}}));
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"), {{"command", "XQ"}, {"reply", "?"}}));

    EXPECT_EQ(link->command("MG 1", "\r", 2000), QByteArray("1.25\r\n:"));
    EXPECT_EQ(link->command("XQ", "\r", 2000), QByteArray("?"));
    EXPECT_EQ(link->command("MG \"hello\"", "\r", 2000), QByteArray("hello\r\n:"));
    EXPECT_EQ(link->errorString(), QStringLiteral("Unknown error"));
}

TEST_F(EthernetLink, ReplyThatNeverEnds)
{
    const auto link = connectedLink();
    for (const int size : {99, 100}) {
        const QByteArray partial(size, 'r');
        const QString command = QStringLiteral("MG %1").arg(size);
        ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"), {{"command", command}, {"reply", Simulator::latin1(partial)}}));
        EXPECT_TRUE(link->command(command.toLatin1(), "\r", 300).isNull());
        EXPECT_EQ(link->errorString(), size == 99 ? QStringLiteral("Received incomplete response: ") + QString::fromLatin1(partial)
                                                   : QStringLiteral("Received incomplete response"));
    }
    // The link stays usable.
    EXPECT_EQ(link->command("MG 5", "\r", 2000), QByteArray(" 5.0000\r\n:"));
}

// A reply that comes after its command's time-out waits on the connection (here in the system's socket buffer,
// as when it came while the link was busy): before the next client command it is dropped and the command gets
// its own reply. A command that writes nothing reads what waits.
TEST_F(EthernetLink, ALateReplyIsDroppedBeforeTheNextClientCommand)
{
    const auto link = connectedLink();
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"),
                        {{"command", "MG 8"}, {"reply", " 8.0000\r\n:"}, {"delay_ms", 300}, {"times", 2}}));
    EXPECT_EQ(droppedBeforeACall(*link), 0);
    EXPECT_TRUE(link->clientCommand("MG 8", "\r", 100).isNull());
    ASSERT_TRUE(waitUnread(int(link->socket()->socketDescriptor()), 10));
    EXPECT_EQ(droppedBeforeACall(*link), 10);
    EXPECT_EQ(link->command("MG 9", "\r", 2000), QByteArray(" 9.0000\r\n:"));
    EXPECT_EQ(droppedBeforeACall(*link), 0);
    EXPECT_EQ(link->command("MG 10", "\r", 2000), QByteArray(" 10.0000\r\n:"));

    EXPECT_TRUE(link->clientCommand("MG 8", "\r", 100).isNull());
    ASSERT_TRUE(waitUnread(int(link->socket()->socketDescriptor()), 10));
    EXPECT_EQ(link->command("", "", 2000), QByteArray(" 8.0000\r\n:"));

    // Bytes that no command waits for (a reply with a second one behind it), taken in while the link waited for
    // its next operation.
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"),
                        {{"command", "MG 7"}, {"reply", " 7.0000\r\n: 6.0000\r\n:"}, {"segments", QJsonArray{10}},
                         {"gap_ms", 300}}));
    EXPECT_EQ(link->command("MG 7", "\r", 2000), QByteArray(" 7.0000\r\n:"));
    ASSERT_TRUE(waitFor([&] { return link->socket()->bytesAvailable() == 10; }));
    EXPECT_EQ(droppedBeforeACall(*link), 10);
    EXPECT_EQ(link->command("MG 11", "\r", 2000), QByteArray(" 11.0000\r\n:"));
}

// While a reply is owed, a controller that answers nothing cannot be brought into step: the link says so and still
// owes, until the controller answers again.
TEST_F(EthernetLink, NoStepWithoutAnAnswer)
{
    const auto link = connectedLink();
    expectNoStepWithoutAnAnswer(*link, sim, controller);
}

// A negative time-out waits without limit, whatever its value: the command waits for its reply, and still ends
// when the connection goes away.
TEST_F(EthernetLink, EveryNegativeTimeOutWaitsWithoutLimit)
{
    const auto link = connectedLink();
    expectNegativeTimeOutsWait(*link, sim, controller);
}

TEST_F(EthernetLink, AGoneClientEndsTheWait)
{
    const auto link = connectedLink();
    expectAGoneClientEndsTheWait(*link, sim, controller);
    EXPECT_EQ(link->command("MG 9", "\r", 2000), QByteArray(" 9.0000\r\n:"));
}

TEST_F(EthernetLink, RefusedConnectionAndLaterReconnection)
{
    ASSERT_TRUE(sim.set(controller, QStringLiteral("drop"), {{"refuse", true}}));
    ProbedLink link(nullptr, controller);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.socket()->error(), QAbstractSocket::ConnectionRefusedError);
    EXPECT_EQ(link.errorString(), QStringLiteral("Error opening connection: ") + link.socket()->errorString());

    EXPECT_TRUE(link.command("MG 1", "\r", 500).isNull());
    EXPECT_EQ(link.errorString(), QStringLiteral("Failed to write!"));
    EXPECT_FALSE(link.write("MG 1\r", 500));
    EXPECT_EQ(link.errorString(), QStringLiteral("Connection failed: ") + link.socket()->errorString());

    // Without a connection there is no socket to take keep-alive values; the time-outs change all the same.
    EXPECT_TRUE(link.setTimeout(3000));
    EXPECT_EQ(link.errorString(), QStringLiteral("Couldn't set TCP keepalive settings: Error 9"));
    EXPECT_EQ(link.keepAlive(), 0);
    EXPECT_EQ(link.commandTime(), 3000);
    EXPECT_EQ(link.connectTime(), 3000);

    // Once the controller takes connections again, the next command connects, with the connect time-out as
    // keep-alive time; there was no earlier connection whose handle would need closing.
    ASSERT_TRUE(sim.set(controller, QStringLiteral("drop"), {{"refuse", false}}));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_EQ(link.command("MG 1", "\r", 2000), QByteArray(" 1.0000\r\n:"));
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.keepAlive(), 3000);
    EXPECT_EQ(sim.commands(controller), (QStringList{"TH", "MG 1"}));
}

TEST_F(EthernetLink, ProgramAndArrayDownloads)
{
    const auto link = connectedLink();
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadProgram("DL", "#A\r\nMG 1\nEN", QByteArray()));
    EXPECT_EQ(sim.received(controller), QByteArray("DL\r#A\rMG 1\rEN\r\\"));

    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadProgram("DL", QByteArray(), QByteArray()));
    EXPECT_EQ(sim.received(controller), QByteArray("DL\r\r\\"));

    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadArray("speeds", "1,2,3", 0, 0));
    EXPECT_EQ(sim.received(controller), QByteArray("QDspeeds[],0,\r1,2,3\r\\"));

    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadArray("speeds", "4\r5", 1, 2));
    EXPECT_EQ(sim.received(controller), QByteArray("QDspeeds[],1,2\r4\r5\r\\"));

    ASSERT_TRUE(sim.set(controller, QStringLiteral("refuse_download"), {{"on", true}}));
    ASSERT_TRUE(sim.set(controller, QStringLiteral("error_code"), {{"code", 57}}));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_FALSE(link->downloadProgram("DL", "MG 1", QByteArray()));
    EXPECT_EQ(link->errorString(), QStringLiteral("Unable to download program: controller error 57"));
    EXPECT_EQ(sim.received(controller), QByteArray("DL\rMG_TC{Z10}\r"));
}

TEST_F(EthernetLink, LongWritesGoOutInChunksWithProgress)
{
    const auto link = connectedLink();
    QList<QPair<size_t, size_t>> reports;
    QObject::connect(link.get(), &Connection::progress, [&](size_t current, size_t max) { reports.append({current, max}); });

    struct Case
    {
        qsizetype size;
        int progressReports;
    };
    for (const Case c : {Case{450, 0}, Case{451, 1}, Case{2000, 4}}) {
        reports.clear();
        ASSERT_TRUE(sim.clear(controller));
        // One command whose text fills the whole write; the controller's prompt shows that all of it arrived.
        const QByteArray data = QByteArray(c.size - 1, 'x') + '\r';
        EXPECT_EQ(link->command(data, QByteArray(), 5000), QByteArray(":")) << c.size;
        EXPECT_EQ(sim.received(controller), data) << c.size;
        ASSERT_EQ(reports.size(), c.progressReports) << c.size;
        for (int k = 0; k < reports.size(); ++k) {
            // Given before chunk k + 1, when every chunk before the last one written has left the socket.
            EXPECT_EQ(reports[k].second, size_t(c.size));
            EXPECT_GE(reports[k].first, size_t(k * 450)) << c.size;
            EXPECT_LE(reports[k].first, size_t((k + 1) * 450)) << c.size;
        }
    }
}

TEST_F(EthernetLink, WriteAfterDropReconnectsAndClosesTheStaleHandle)
{
    const auto link = connectedLink();
    const QString oldLetter = handleOf(*link);
    ASSERT_FALSE(oldLetter.isEmpty()) << "the controller lists no handle for port " << link->localPort();

    ASSERT_TRUE(dropConnection(*link));
    EXPECT_FALSE(link->isConnected());
    // A real controller keeps the handle of a connection that went away.
    EXPECT_TRUE(sim.handles(controller).contains(oldLetter));

    ASSERT_TRUE(sim.clear(controller));
    EXPECT_EQ(link->command("MG 2", "\r", 2000), QByteArray(" 2.0000\r\n:"));
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(sim.commands(controller), (QStringList{"TH", "IH" + oldLetter + "=>-2", "MG 2"}));

    // Only the new connection's handle is left.
    const QJsonObject after = sim.handles(controller);
    ASSERT_EQ(after.size(), 1) << QJsonDocument(after).toJson().constData();
    EXPECT_EQ(after.begin().value().toObject().value(QStringLiteral("port")).toInt(), link->localPort());
}

TEST_F(EthernetLink, StaleHandlesAreFoundByTheirWholeHostPort)
{
    const auto link = connectedLink();
    const QByteArray old = QByteArray::number(link->localPort());
    ASSERT_TRUE(dropConnection(*link));

    const QByteArray report = "CONTROLLER IP ADDRESS 10,77,0,11 ETHERNET ADDRESS 02-56-4D-00-00-0B\r\n"
                              "IHA TCP PORT 23 TO IP ADDRESS 10,77,0,254 PORT " + old + "\r\n"
                              // a longer port number that begins with the old one belongs to another connection
                              "IHB TCP PORT 23 TO IP ADDRESS 10,77,0,254 PORT " + old + "1\r\n"
                              // the controller's own port of a UDP handle is no host port
                              "IHC UDP PORT " + old + " TO IP ADDRESS 10,77,0,1 PORT 45678\r\n"
                              "IHD AVAILABLE\r\n"
                              // lines may also end in a bare carriage return
                              "IHE TCP PORT 23 TO IP ADDRESS 10,77,0,254 PORT " + old + "\r"
                              "IHF AVAILABLE\r\nIHG AVAILABLE\r\nIHH AVAILABLE\r\n:";
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"),
                        {{"command", "TH"}, {"reply", Simulator::latin1(report)}, {"times", 1}}));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_EQ(link->command("MG 2", "\r", 2000), QByteArray(" 2.0000\r\n:"));
    EXPECT_EQ(sim.commands(controller), (QStringList{"TH", "IHA=>-2", "IHE=>-2", "MG 2"}));
}

TEST_F(EthernetLink, SetTimeoutAppliesKeepAliveOnlyWhenItChanges)
{
    const auto link = connectedLink();
    const auto idle = [&] { return link->applied().value_or(platform::AppliedKeepAlive{}).idleSeconds; };

    EXPECT_TRUE(link->setTimeout(5000));
    EXPECT_EQ(link->keepAlive(), 5000);
    EXPECT_EQ(idle(), 5);
    EXPECT_EQ(link->applied().value_or(platform::AppliedKeepAlive{}).intervalSeconds, 1);

    // 0 sets the time-outs only.
    EXPECT_TRUE(link->setTimeout(0));
    EXPECT_EQ(link->commandTime(), 0);
    EXPECT_EQ(link->connectTime(), 0);
    EXPECT_EQ(link->keepAlive(), 5000);
    EXPECT_EQ(idle(), 5);

    // The value already applied makes no socket call: a value set behind the link's back stays.
    const int behindTheBack = 77;
    ASSERT_EQ(::setsockopt(int(link->socket()->socketDescriptor()), IPPROTO_TCP, TCP_KEEPIDLE, &behindTheBack,
                           sizeof behindTheBack),
              0);
    EXPECT_TRUE(link->setTimeout(5000));
    EXPECT_EQ(idle(), 77);
    EXPECT_EQ(link->commandTime(), 5000);

    EXPECT_TRUE(link->setTimeout(2500));
    EXPECT_EQ(link->keepAlive(), 2500);
    EXPECT_EQ(idle(), 3);
    EXPECT_EQ(link->errorString(), QStringLiteral("Unknown error"));
}

TEST_F(EthernetLink, ConnectTimeOutToAnAddressThatDoesNotAnswer)
{
    // An address on the LAN where no host lives: nothing answers, not even with a refusal.
    const QString nobody = QStringLiteral("10.77.0.99");
    QElapsedTimer timer;
    timer.start();
    ProbedLink link(nullptr, nobody);
    const qint64 opened = timer.elapsed();
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.socket()->error(), QAbstractSocket::SocketTimeoutError);
    EXPECT_EQ(link.errorString(), QStringLiteral("Error opening connection: ") + link.socket()->errorString());
    EXPECT_GE(opened, 900); // the link waited for its connect time-out of 1000 ms ...
    EXPECT_LT(opened, 10000); // ... and no longer than a bounded wait

    // The reconnection of a write waits for the connect time-out as it stands then.
    link.setTimeout(300);
    timer.restart();
    EXPECT_FALSE(link.write("MG 1\r", 0));
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_EQ(link.errorString(), QStringLiteral("Connection failed: ") + link.socket()->errorString());
}

TEST_F(EthernetLink, ReadAfterTheControllerClosedTheConnection)
{
    const auto link = connectedLink();
    ASSERT_TRUE(sim.set(controller, QStringLiteral("drop")));
    // No turn of the event loop in between: the read itself finds the connection closed.
    const QByteArray data = link->read(5000);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(link->socket()->error(), QAbstractSocket::RemoteHostClosedError);
    EXPECT_EQ(link->errorString(), QStringLiteral("Read failed: ") + link->socket()->errorString());
    EXPECT_FALSE(link->isConnected());
}

TEST_F(EthernetLink, ReplyThatArrivedBeforeTheReadIsNotLeftBehind)
{
    const auto link = connectedLink();
    ASSERT_TRUE(link->write("MG 3\r", 0));
    // The reply comes in while the link's thread is in its event loop.
    ASSERT_TRUE(waitFor([&] { return link->socket()->bytesAvailable() > 0; }));
    EXPECT_EQ(link->read(500), QByteArray(" 3.0000\r\n:"));
}

TEST_F(EthernetLink, LongWriteOnDeadLinkEnds)
{
    const auto link = connectedLink();
    const QString lan = bed.lanNamespaces.first();
    // The controller vanishes from the network: nothing it sends or acknowledges arrives any more.
    ASSERT_TRUE(runCommand(QStringLiteral("ip"), {"-n", lan, "link", "set", "eth0", "down"}));
    const auto restore = qScopeGuard([&] {
        runCommand(QStringLiteral("ip"), {"-n", lan, "link", "set", "eth0", "up"});
        runCommand(QStringLiteral("ip"), {"-n", lan, "route", "replace", "default", "dev", "eth0"});
    });

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(link->write(QByteArray(256 * 1024, 'x'), 0));
    // Ended by the keep-alive measure (1 s idle, then 10 probes 1 s apart), not by a wait without end.
    EXPECT_LT(timer.elapsed(), 120000);
    EXPECT_TRUE(link->errorString().startsWith(QStringLiteral("Write failed: "))) << qPrintable(link->errorString());
    EXPECT_FALSE(link->isConnected());
}

} // namespace
