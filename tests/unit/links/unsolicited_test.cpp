// The Ethernet link's unsolicited-data channel against the controller simulator: the controller handle for the
// UDP socket, the routing commands, the subscription check, and the datagrams the controller sends, over real
// TCP and UDP between namespaces of a test bed (ctest: links.EthernetLink).
#include "ethernetbed.h"
#include "linkchecks.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>

#include "printers.h"

#include <gtest/gtest.h>

namespace {

using namespace linktest;

constexpr UnsolicitedType Message = UnsolicitedType::Message;
constexpr UnsolicitedType Interrupt = UnsolicitedType::Interrupt;
constexpr UnsolicitedType DataRecord = UnsolicitedType::DataRecord;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

// A datagram of n bytes: the given head, then filler.
QByteArray sized(const QByteArray &head, qsizetype n, char filler = 'r')
{
    return head + QByteArray(n - head.size(), filler);
}

// What the link emitted, in order, as short readable entries: "M:<hex>", "I:<hex>", "R:<hex>".
class Emitted
{
public:
    explicit Emitted(Connection &link)
    {
        QObject::connect(&link, &Connection::messageReceived, [this](const QByteArray &b) { list << "M:" + hex(b); });
        QObject::connect(&link, &Connection::interruptReceived,
                         [this](uint8_t s) { list << "I:" + hex(QByteArray(1, char(s))); });
        QObject::connect(&link, &Connection::dataRecordReceived, [this](const QByteArray &b) { list << "R:" + hex(b); });
    }
    static QString hex(const QByteArray &b) { return QString::fromLatin1(b.toHex()); }
    static QStringList describe(const QList<EthernetConnection::UnsolicitedItem> &items)
    {
        QStringList list;
        for (const EthernetConnection::UnsolicitedItem &item : items)
            list << QString(item.type == Message ? u'M' : item.type == Interrupt ? u'I' : u'R') + u':' + hex(item.bytes);
        return list;
    }

    QStringList list;
};

class UnsolicitedFixture : public EthernetLink
{
protected:
    QString host() const { return QString(bed.clientAddress).replace(u'.', u','); }

    QByteArray udpPort(const ProbedLink &link) const { return QByteArray::number(link.udp()->localPort()); }

    // The controller's routing: message handle letter (or "S"), interrupt and record handle numbers (or -1).
    QString routing()
    {
        const QJsonObject r = sim.request(QJsonObject{{"op", "routing"}, {"address", controller}});
        const auto number = [](const QJsonValue &v) { return v.isNull() ? QStringLiteral("-1") : QString::number(v.toInt()); };
        return (r.value(QStringLiteral("message")).isNull() ? QStringLiteral("S") : r.value(QStringLiteral("message")).toString())
               + u' ' + number(r.value(QStringLiteral("interrupt"))) + u' ' + number(r.value(QStringLiteral("record")));
    }

    // The controller sends one datagram; how many went out (0 when nothing is routed for that kind).
    int send(const QString &kind, const QByteArray &data)
    {
        return sim.request(QJsonObject{{"op", "send"}, {"address", controller}, {"kind", kind}, {"bytes", Simulator::latin1(data)}})
            .value(QStringLiteral("sent"))
            .toInt(-1);
    }

    QStringList datagramsAtController()
    {
        QStringList list;
        const QJsonArray array = sim.request(QJsonObject{{"op", "datagrams"}, {"address", controller}})
                                     .value(QStringLiteral("datagrams"))
                                     .toArray();
        for (const QJsonValue &v : array)
            list << v.toString();
        return list;
    }

    // The controller's handle of the given letter: "udp <host> <port>", "tcp ...", or empty when free.
    QString handleAt(const QString &letter)
    {
        const QJsonObject h = sim.handles(controller).value(letter).toObject();
        if (h.isEmpty())
            return QString();
        return h.value(QStringLiteral("kind")).toString() + u' ' + h.value(QStringLiteral("host")).toString() + u' '
               + QString::number(h.value(QStringLiteral("port")).toInt());
    }
};

using EthernetLinkUnsolicitedChannel = UnsolicitedFixture;

// What the link passes on for datagrams that wait together, decided by their bytes alone.
TEST(UnsolicitedDatagrams, SortedIntoTheirKinds)
{
    const QByteArray record30 = sized(bytes({0x80, 0x00, 30, 0}), 30);
    const auto record = [](int tag) { return sized(bytes({0x81, tag, 30, 0}), 30); };
    struct Case
    {
        const char *what;
        QList<QByteArray> datagrams; // all waiting together when the link takes them
        QStringList expected;
    };
    const QList<Case> cases{
        {"interrupt packet", {bytes({0x01, 0x85, 0x03})}, {"I:85"}},
        {"interrupt packet of 16 status bytes",
         {bytes({0x01, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 18})},
         {"I:80", "I:01", "I:02", "I:03", "I:04", "I:05", "I:06", "I:07", "I:08", "I:09", "I:0a", "I:0b", "I:0c", "I:0d",
          "I:0e", "I:0f"}},
        {"wrong length byte", {bytes({0x01, 0x85, 0x04})}, {"M:018504"}},
        {"status without bit 7", {bytes({0x01, 0x05, 0x03})}, {"M:010503"}},
        {"19 bytes starting 01", {sized(bytes({0x01, 0x85}), 18, 0) + char(19)}, {"M:0185" + QString(32, u'0') + "13"}},
        {"29 bytes that say 29", {sized(bytes({0x80, 0x00, 29, 0}), 29)}, {"M:" + Emitted::hex(sized(bytes({0x80, 0x00, 29, 0}), 29))}},
        {"data record of 30 bytes", {record30}, {"R:" + Emitted::hex(record30)}},
        {"30 bytes without bit 7", {sized(bytes({0x7f, 0x00, 30, 0}), 30)}, {"M:" + Emitted::hex(sized(bytes({0x7f, 0x00, 30, 0}), 30))}},
        {"30 bytes that say 31", {sized(bytes({0x80, 0x00, 31, 0}), 30)}, {"M:" + Emitted::hex(sized(bytes({0x80, 0x00, 31, 0}), 30))}},
        {"long record, length in both bytes", {sized(bytes({0x82, 0x00, 0x2c, 0x01}), 300)},
         {"R:" + Emitted::hex(sized(bytes({0x82, 0x00, 0x2c, 0x01}), 300))}},
        {"empty datagram", {QByteArray()}, {"M:"}},
        {"text message", {"Axis A stopped\r\n"}, {"M:" + Emitted::hex("Axis A stopped\r\n")}},
        // Of the records that wait together only the newest goes on, after the messages and interrupts.
        {"three records with a message and an interrupt between them",
         {record(1), "hello", record(2), bytes({0x01, 0x85, 0x03}), record(3)},
         {"M:" + Emitted::hex("hello"), "I:85", "R:" + Emitted::hex(record(3))}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Emitted::describe(EthernetConnection::sortDatagrams(c.datagrams)), c.expected) << c.what;
}

TEST_F(EthernetLinkUnsolicitedChannel, DatagramsFromTheControllerArePassedOn)
{
    const auto link = connectedLink();
    ASSERT_TRUE(link->subscribe(Message)) << qPrintable(link->errorString());
    Emitted emitted(*link);
    // A message after the datagrams of a case: once it is through, so is everything the case's datagrams gave
    // (they came before it, in the same or an earlier batch).
    const QString end = "M:" + Emitted::hex("end of case");
    const auto through = [&](const QList<QByteArray> &datagrams) {
        emitted.list.clear();
        for (const QByteArray &datagram : datagrams)
            EXPECT_EQ(send(QStringLiteral("raw"), datagram), 1);
        EXPECT_EQ(send(QStringLiteral("raw"), "end of case"), 1);
        EXPECT_TRUE(waitFor([&] { return emitted.list.contains(end); }));
        emitted.list.removeOne(end);
        return emitted.list;
    };

    const QByteArray record = sized(bytes({0x80, 0x00, 32, 0}), 32);
    EXPECT_EQ(through({bytes({0x01, 0xf0, 0x00, 0x04})}), (QStringList{"I:f0", "I:00"}));
    EXPECT_EQ(through({record}), QStringList{"R:" + Emitted::hex(record)});
    EXPECT_EQ(through({QByteArray("two\0three", 9)}), QStringList{"M:" + Emitted::hex(QByteArray("two\0three", 9))});
    EXPECT_EQ(through({QByteArray()}), QStringList{"M:"});

    // A burst: however it is cut into batches, messages keep their order, records theirs, and the newest record
    // always goes on.
    const auto tagged = [](int tag) { return sized(bytes({0x81, tag, 30, 0}), 30); };
    const QStringList burst = through({tagged(1), "one", tagged(2), "two", tagged(3)});
    QStringList messages, records;
    for (const QString &entry : burst)
        (entry.startsWith(u'M') ? messages : records) << entry;
    EXPECT_EQ(messages, (QStringList{"M:" + Emitted::hex("one"), "M:" + Emitted::hex("two")}));
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.last(), "R:" + Emitted::hex(tagged(3)));
    EXPECT_TRUE(std::is_sorted(records.cbegin(), records.cend())) << qPrintable(records.join(u' '));
}

TEST_F(EthernetLinkUnsolicitedChannel, AFloodIsTakenOneBatchPerTurnOfTheEventLoop)
{
    const auto link = connectedLink();
    ASSERT_TRUE(link->subscribe(Message)) << qPrintable(link->errorString());
    QStringList messages;
    QObject::connect(link.get(), &Connection::messageReceived, [&](const QByteArray &b) { messages << QString::fromLatin1(b.left(8)); });

    // Short messages fill a batch by their count, long ones by their bytes (the batch stops at the datagram that
    // reaches the byte limit).
    struct Case
    {
        qsizetype size;
        int batch;
    };
    const int longBatch = int((EthernetConnection::DatagramBatchBytes + 1999) / 2000);
    ASSERT_LT(longBatch, EthernetConnection::DatagramBatchCount);
    for (const Case c : {Case{40, EthernetConnection::DatagramBatchCount}, Case{2000, longBatch}}) {
        messages.clear();
        // More than two batches wait in the socket while the link's thread is busy (here: with this test), each
        // message numbered.
        const int total = 2 * c.batch + 10;
        for (int i = 0; i < total; ++i) {
            const QByteArray number = QByteArray::number(i).rightJustified(8, '0');
            ASSERT_EQ(send(QStringLiteral("message"), number + QByteArray(c.size - 8, 'f')), 1);
        }
        QThread::msleep(100);
        // One turn of the event loop takes one batch and hands it on; the rest waits for the next turns, in order.
        QCoreApplication::processEvents();
        EXPECT_EQ(messages.size(), c.batch) << c.size << "-byte messages";
        EXPECT_TRUE(waitFor([&] { return messages.size() >= total; })) << messages.size() << " of " << total;
        QStringList expected;
        for (int i = 0; i < total; ++i)
            expected << QString::number(i).rightJustified(8, u'0');
        EXPECT_EQ(messages, expected);
    }
}

// While a command waits for its reply, the link takes the datagrams in as they come, a batch at a time, so that none
// waits in the socket until it overflows; a reply that has come ends the wait after one batch at most.
TEST_F(EthernetLinkUnsolicitedChannel, AWaitForAReplyTakesTheDatagramsInABatchAtATime)
{
    const auto link = connectedLink();
    ASSERT_TRUE(link->subscribe(Message)) << qPrintable(link->errorString());
    QStringList messages;
    QObject::connect(link.get(), &Connection::messageReceived, [&](const QByteArray &b) { messages << QString::fromLatin1(b); });
    const int total = 2 * EthernetConnection::DatagramBatchCount + 10;
    const auto flood = [&] {
        messages.clear();
        for (int i = 0; i < total; ++i)
            ASSERT_EQ(send(QStringLiteral("message"), QByteArray::number(i).rightJustified(8, '0')), 1);
    };
    QStringList expected;
    for (int i = 0; i < total; ++i)
        expected << QString::number(i).rightJustified(8, u'0');

    // Datagrams wait in the socket, and the reply comes later: the wait takes all of them in, in order.
    flood();
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"),
                        {{"command", "MG 4"}, {"reply", " 4.0000\r\n:"}, {"delay_ms", 300}, {"times", 1}}));
    EXPECT_EQ(link->command("MG 4", "\r", 2000), QByteArray(" 4.0000\r\n:"));
    EXPECT_EQ(messages, expected);

    // The reply is there with the datagrams when the wait begins: one batch, then the reply.
    flood();
    ASSERT_TRUE(link->write("MG 5\r", 0));
    ASSERT_TRUE(waitUnread(int(link->socket()->socketDescriptor()), 10));
    EXPECT_EQ(link->read(2000), QByteArray(" 5.0000\r\n:"));
    EXPECT_EQ(messages.size(), EthernetConnection::DatagramBatchCount);
    EXPECT_TRUE(waitFor([&] { return messages.size() >= total; }));
    EXPECT_EQ(messages, expected);
}

TEST_F(EthernetLinkUnsolicitedChannel, RoutingFollowsTheSubscribedKinds)
{
    const auto link = connectedLink();
    const QString tcpLetter = handleOf(*link);
    ASSERT_EQ(tcpLetter, QStringLiteral("A"));
    Emitted emitted(*link);

    // Nothing to end on a link that never subscribed.
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(UnsolicitedType::None));
    EXPECT_EQ(sim.commands(controller), QStringList());

    // Messages: the first free handle (B, number 1) is opened towards the socket, bound to the command channel's
    // local address, and connected to the handle's own port on the controller.
    EXPECT_TRUE(link->subscribe(Message)) << qPrintable(link->errorString());
    const QByteArray port = udpPort(*link);
    EXPECT_EQ(sim.commands(controller),
              (QStringList{"TH", "IHB=" + host() + "<" + port + ">1", "TH", "CFB", "EI,,-1", "DR0"}));
    EXPECT_EQ(link->heldHandle(), 'B');
    EXPECT_EQ(link->udp()->localAddress().toString(), bed.clientAddress);
    EXPECT_EQ(link->udp()->peerPort(), 60001);
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(handleAt("B"), "udp " + bed.clientAddress + " " + port);
    EXPECT_TRUE(waitFor([&] { return datagramsAtController() == QStringList{"\n"}; }));
    EXPECT_EQ(routing(), QStringLiteral("B -1 -1"));

    // Messages and data records: the handle stays, the routing is sent again.
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(Message | DataRecord));
    EXPECT_EQ(sim.commands(controller), (QStringList{"TH", "CFB", "EI,,-1", "DR,1"}));
    EXPECT_EQ(routing(), QStringLiteral("B -1 1"));
    const QByteArray record = sized(bytes({0x80, 0x00, 40, 0}), 40);
    EXPECT_EQ(send(QStringLiteral("record"), record), 1);
    EXPECT_TRUE(waitFor([&] { return emitted.list.size() == 1; }));
    EXPECT_EQ(send(QStringLiteral("message"), "moved"), 1);
    EXPECT_TRUE(waitFor([&] { return emitted.list.size() == 2; }));
    EXPECT_EQ(emitted.list, (QStringList{"R:" + Emitted::hex(record), "M:" + Emitted::hex("moved")}));

    // Back to messages only: the controller still routes both, and would answer the check for messages as
    // subscribed, but the records must stop.
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(Message));
    EXPECT_EQ(sim.commands(controller), (QStringList{"TH", "CFB", "EI,,-1", "DR0"}));
    EXPECT_EQ(routing(), QStringLiteral("B -1 -1"));
    EXPECT_EQ(send(QStringLiteral("record"), record), 0);

    // The same set again: the check finds it in place and nothing is sent.
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(Message));
    EXPECT_EQ(sim.commands(controller), (QStringList{"MG_IHB 0;MG_IHB 1; MG_IHB 2", "CF?"}));
    EXPECT_EQ(link->subscribedSet(), Message);

    // Nothing: the handle is closed and the socket let go.
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(UnsolicitedType::None));
    EXPECT_EQ(sim.commands(controller), (QStringList{"IHB=>-1"}));
    EXPECT_EQ(link->heldHandle(), 0);
    EXPECT_EQ(link->subscribedSet(), UnsolicitedType::None);
    EXPECT_EQ(link->udp()->state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(handleAt("B").isEmpty());
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(link->errorString(), QStringLiteral("Unknown error"));
}

TEST_F(EthernetLinkUnsolicitedChannel, InterruptsAreRoutedAnewEveryTime)
{
    const auto link = connectedLink();
    Emitted emitted(*link);
    ASSERT_TRUE(link->subscribe(Interrupt)) << qPrintable(link->errorString());
    const quint16 port = link->udp()->localPort();

    // Nothing tells where interrupts go, so a subscription with them never counts as in place. The handle
    // report still lists the socket's port at its handle: the handle and the socket stay as they are, and
    // messages, being off, go back to the serial port ("CFS").
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(Interrupt));
    EXPECT_EQ(sim.commands(controller), (QStringList{"MG_IHB 0;MG_IHB 1; MG_IHB 2", "TH", "CFS", "EI,,1", "DR0"}));
    EXPECT_EQ(link->heldHandle(), 'B');
    EXPECT_EQ(link->udp()->localPort(), port);
    EXPECT_EQ(routing(), QStringLiteral("S 1 -1"));

    EXPECT_EQ(send(QStringLiteral("interrupt"), bytes({0xb0, 0xc1})), 1);
    EXPECT_TRUE(waitFor([&] { return emitted.list.size() == 2; }));
    EXPECT_EQ(emitted.list, (QStringList{"I:b0", "I:c1"}));
}

TEST_F(EthernetLinkUnsolicitedChannel, LostHandleIsOpenedAgainOnTheSamePort)
{
    const auto link = connectedLink();
    Emitted emitted(*link);
    ASSERT_TRUE(link->subscribe(Message)) << qPrintable(link->errorString());
    const QByteArray port = udpPort(*link);
    // The controller loses the handle behind the link's back.
    ASSERT_FALSE(link->command("IHB=>-1", "\r", 2000).isNull());
    ASSERT_TRUE(handleAt("B").isEmpty());

    // A report that names the socket's port only on another host's line: that says nothing about this socket.
    const QByteArray report = "CONTROLLER IP ADDRESS 10,77,0,11 ETHERNET ADDRESS 02-56-4D-00-00-0B\r\n"
                              "IHA TCP PORT 23 TO IP ADDRESS " + host().toLatin1() + " PORT " + QByteArray::number(link->localPort()) + "\r\n"
                              "IHB AVAILABLE\r\n"
                              "IHC UDP PORT 60002 TO IP ADDRESS 10,77,0,9 PORT " + port + "\r\n"
                              "IHD AVAILABLE\r\n:";
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"), {{"command", "TH"}, {"reply", Simulator::latin1(report)}, {"times", 1}}));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->subscribe(Message | Interrupt)) << qPrintable(link->errorString());
    EXPECT_EQ(sim.commands(controller), (QStringList{"TH", "IHB=" + host() + "<" + port + ">1", "TH", "CFB", "EI,,1", "DR0"}));

    // The controller sends to the port named in the opening command: the socket kept it.
    EXPECT_EQ(udpPort(*link), port);
    EXPECT_EQ(link->udp()->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(handleAt("B"), "udp " + bed.clientAddress + " " + port);
    EXPECT_EQ(send(QStringLiteral("message"), "back"), 1);
    EXPECT_TRUE(waitFor([&] { return !emitted.list.isEmpty(); }));
    EXPECT_EQ(emitted.list, QStringList{"M:" + Emitted::hex("back")});
}

TEST_F(EthernetLinkUnsolicitedChannel, ReconnectionRestoresTheSubscription)
{
    const auto link = connectedLink();
    Emitted emitted(*link);
    ASSERT_TRUE(link->subscribe(Message | DataRecord)) << qPrintable(link->errorString());
    const QByteArray port = udpPort(*link);

    // The connection drops and the controller keeps both handles: the subscription is found in place. The
    // UDP handle's line carries the old connection's port number too (ports of TCP and UDP are counted apart),
    // yet only the stale TCP handle is closed.
    QByteArray oldPort = QByteArray::number(link->localPort());
    ASSERT_TRUE(dropConnection(*link));
    const QByteArray report = "CONTROLLER IP ADDRESS 10,77,0,11 ETHERNET ADDRESS 02-56-4D-00-00-0B\r\n"
                              "IHA TCP PORT 23 TO IP ADDRESS " + host().toLatin1() + " PORT " + oldPort + "\r\n"
                              "IHB UDP PORT 60001 TO IP ADDRESS " + host().toLatin1() + " PORT " + oldPort + "\r\n"
                              "IHC TCP PORT 23 TO IP ADDRESS " + host().toLatin1() + " PORT 1\r\n"
                              "IHD AVAILABLE\r\n:";
    ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"), {{"command", "TH"}, {"reply", Simulator::latin1(report)}, {"times", 1}}));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_EQ(link->command("MG 2", "\r", 2000), QByteArray(" 2.0000\r\n:"));
    EXPECT_EQ(sim.commands(controller), (QStringList{"MG_IHB 0;MG_IHB 1; MG_IHB 2", "CF?", "MG_DR1", "TH", "IHA=>-2", "MG 2"}));
    EXPECT_EQ(handleAt("B"), "udp " + bed.clientAddress + " " + port);

    // Now the controller loses the UDP handle too before the connection drops: the next command connects,
    // finds the subscription gone and opens a handle again, on the socket's port, with the same kinds.
    ASSERT_FALSE(link->command("IHB=>-1", "\r", 2000).isNull());
    oldPort = QByteArray::number(link->localPort());
    const QString oldLetter = handleOf(*link); // C: A was the stale handle closed above
    ASSERT_EQ(oldLetter, QStringLiteral("C"));
    ASSERT_TRUE(dropConnection(*link));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_EQ(link->command("MG 3", "\r", 2000), QByteArray(" 3.0000\r\n:"));
    // The new connection has taken A; the first free handle is B again.
    EXPECT_EQ(sim.commands(controller),
              (QStringList{"MG_IHB 0;MG_IHB 1; MG_IHB 2", "MG_IHB 0;MG_IHB 1; MG_IHB 2", "TH",
                           "IHB=" + host() + "<" + port + ">1", "TH", "CFB", "EI,,-1", "DR,1", "TH", "IHC=>-2", "MG 3"}));
    EXPECT_EQ(udpPort(*link), port);
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(routing(), QStringLiteral("B -1 1"));

    const QByteArray record = sized(bytes({0x80, 0x00, 32, 0}), 32);
    EXPECT_EQ(send(QStringLiteral("message"), "again"), 1);
    EXPECT_EQ(send(QStringLiteral("record"), record), 1);
    EXPECT_TRUE(waitFor([&] { return emitted.list.size() == 2; }));
    EXPECT_EQ(emitted.list, (QStringList{"M:" + Emitted::hex("again"), "R:" + Emitted::hex(record)}));
}

TEST_F(EthernetLinkUnsolicitedChannel, HandleOpeningFailsCleanly)
{
    const auto link = connectedLink();
    const QString noHandles = QStringLiteral("No handles available on controller!");
    const QString badReport = QStringLiteral("Unexpected handle report from controller");
    struct Case
    {
        const char *what;
        const char *report; // the controller's handle report, twice; null: the controller has no free handle
        QString error;
        QStringList commands; // "IH" stands for the opening command of handle B
        bool connected;       // a failed opening command leaves the letter held and the socket unconnected
    };
    const QList<Case> cases{
        {"no free handle", nullptr, noHandles, {"TH"}, true},
        {"nothing before the free handle", "AVAILABLE\r\n:", badReport, {"TH"}, true},
        {"one character before it", "BAVAILABLE\r\n:", badReport, {"TH"}, true},
        {"a free handle beyond the controller's eight", "C\r\nIHK AVAILABLE\r\n:", badReport, {"TH"}, true},
        {"no line for the handle", "IHB AVAILABLE\r\n:", badReport, {"TH", "IH", "TH", "IHB=>-1"}, true},
        {"handle line of two fields", "C\r\nIHA X\r\nIHB AVAILABLE\r\n:", badReport, {"TH", "IH", "TH", "IHB=>-1"}, true},
        {"handle taken meanwhile", "C\r\nIHA AVAILABLE\r\n:", QStringLiteral("Unable to open UDP handle on the controller"),
         {"TH", "IHA"}, false},
    };
    for (const Case &c : cases) {
        if (c.report)
            ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"), {{"command", "TH"}, {"reply", c.report}, {"times", 2}}));
        else
            ASSERT_TRUE(sim.set(controller, QStringLiteral("no_handles"), {{"on", true}}));
        ASSERT_TRUE(sim.clear(controller));

        EXPECT_FALSE(link->subscribe(Message)) << c.what;
        EXPECT_EQ(link->errorString(), c.error) << c.what;
        QStringList sent = sim.commands(controller);
        for (QString &command : sent)
            if (command.startsWith(u"IH") && command.contains(u'<'))
                command = command.left(command.startsWith(u"IHB") ? 2 : 3);
        EXPECT_EQ(sent, c.commands) << c.what;
        EXPECT_EQ(link->subscribedSet(), UnsolicitedType::None) << c.what;
        EXPECT_EQ(link->isConnected(), c.connected) << c.what;
        EXPECT_EQ(handleAt("B"), QString()) << c.what;

        ASSERT_TRUE(sim.set(controller, QStringLiteral("reply"), {{"clear", true}}));
        ASSERT_TRUE(sim.set(controller, QStringLiteral("no_handles"), {{"on", false}}));
    }

    // The link recovers once the controller has a handle to give.
    Emitted emitted(*link);
    EXPECT_TRUE(link->subscribe(Message)) << qPrintable(link->errorString());
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(send(QStringLiteral("message"), "ok"), 1);
    EXPECT_TRUE(waitFor([&] { return !emitted.list.isEmpty(); }));
}

} // namespace
