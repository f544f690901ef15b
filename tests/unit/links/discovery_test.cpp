// Controller discovery against two simulators on two LAN hosts of a test bed, over real multicast, unicast and
// broadcast. ctest runs these in a bed (links.Discovery); run directly, outside a bed, they are skipped.
#include "ethernetconnection.h"
#include "simulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QThread>

#include "printers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const QByteArray Request("\x12\x16;MG{Z10}_BN\rIHS=>-1\r", 22);

// LAN host 1 plays 10.77.0.11 and 10.77.0.9, LAN host 2 plays 10.77.0.21 and 10.77.0.10: in plain string order
// .10 comes before .11 and .21, and .9 comes last.
const QString Nine = QStringLiteral("10.77.0.9");
const QString Ten = QStringLiteral("10.77.0.10");
// A second address of the host running the tests, on an interface of its own.
const QString SecondLocal = QStringLiteral("10.77.0.253");

// One line per record, every field in view.
QStringList describe(const QList<AddressInfo> &list)
{
    QStringList lines;
    for (const AddressInfo &info : list)
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6")
                     .arg(info.address, info.model, QString::number(info.serial), info.adapterName,
                          info.adapterAddress, info.reachable ? QStringLiteral("reachable")
                                                              : QStringLiteral("unreachable"));
    return lines;
}

class Discovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bed = TestBedInfo::fromEnvironment();
        if (!bed.valid() || bed.lanNamespaces.size() < 2)
            GTEST_SKIP() << "needs the test bed with two LAN hosts: run through ctest (links.Discovery)";
        ASSERT_TRUE(runCommand("ip", {"-n", bed.lanNamespaces[0], "addr", "replace", Nine + "/24", "dev", "eth0"}));
        ASSERT_TRUE(runCommand("ip", {"-n", bed.lanNamespaces[1], "addr", "replace", Ten + "/24", "dev", "eth0"}));
        ASSERT_TRUE(first.start(bed.lanNamespaces[0], {bed.lanAddresses[0], Nine})) << qPrintable(first.error());
        ASSERT_TRUE(second.start(bed.lanNamespaces[1], {bed.lanAddresses[1], Ten})) << qPrintable(second.error());
    }

    Simulator &simulatorOf(const QString &controller)
    {
        return controller == Nine || controller == bed.lanAddresses[0] ? first : second;
    }
    QStringList controllers() const { return {bed.lanAddresses[0], Nine, bed.lanAddresses[1], Ten}; }

    bool setDiscovery(const QString &controller, const QJsonObject &parameters)
    {
        return simulatorOf(controller).set(controller, QStringLiteral("discovery"), parameters);
    }

    // The discovery requests a simulator received, as "sender: bytes".
    static QStringList requests(Simulator &sim)
    {
        QStringList list;
        const QJsonArray array =
            sim.request(QJsonObject{{"op", "discoveries"}}).value(QStringLiteral("requests")).toArray();
        for (const QJsonValue &value : array) {
            const QJsonObject request = value.toObject();
            list << request.value(QStringLiteral("from")).toString() + QStringLiteral(": ")
                        + request.value(QStringLiteral("bytes")).toString();
        }
        return list;
    }

    // The listing of the four controllers answering as they do by default, through the host's one interface.
    QStringList defaultListing() const
    {
        const QString adapter = QStringLiteral(" eth0 ") + bed.clientAddress + QStringLiteral(" reachable");
        return {Ten + QStringLiteral(" VX4000 10") + adapter,
                bed.lanAddresses[0] + QStringLiteral(" VX4000 11") + adapter,
                bed.lanAddresses[1] + QStringLiteral(" VX4000 21") + adapter,
                Nine + QStringLiteral(" VX4000 9") + adapter};
    }

    // The requests a simulator received, once there are at least `count`: a request that the simulator has
    // answered may still wait to be recorded when the control request that asks for them comes.
    static QStringList requests(Simulator &sim, qsizetype count)
    {
        const QDeadlineTimer deadline(5000);
        QStringList list = requests(sim);
        while (list.size() < count && !deadline.hasExpired()) {
            QThread::msleep(20);
            list = requests(sim);
        }
        return list;
    }

    TestBedInfo bed;
    Simulator first;
    Simulator second;
};

TEST_F(Discovery, ListsEveryAnsweringControllerInAddressTextOrder)
{
    EXPECT_EQ(describe(EthernetConnection::discover()), defaultListing());

    // One request reached each controller host, from the host's LAN address (the loopback request stays local).
    const QString expected = bed.clientAddress + QStringLiteral(": ") + Simulator::latin1(Request);
    EXPECT_EQ(requests(first, 1), QStringList{expected});
    EXPECT_EQ(requests(second, 1), QStringList{expected});
}

TEST_F(Discovery, AHostThatKeepsSendingToThePortHoldsUpNoListing)
{
    // Datagrams to the discovery port of the host's LAN address, as fast as they go, for longer than a listing
    // takes (here from three threads of this process, which together send them quicker than the listing reads).
    constexpr int FloodMs = 6000;
    std::atomic<bool> stop{false};
    const auto send = [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(50000);
        ::inet_pton(AF_INET, bed.clientAddress.toLatin1().constData(), &to.sin_addr);
        const char junk[64] = "not an answer";
        const QDeadlineTimer end(FloodMs);
        while (!stop && !end.hasExpired())
            ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ::close(fd);
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back(send);
    QThread::msleep(50);

    QElapsedTimer took;
    took.start();
    const QList<AddressInfo> list = EthernetConnection::discover();
    const qint64 ms = took.elapsed();
    stop = true;
    for (std::thread &sender : senders)
        sender.join();
    // The listing waits 100 ms for answers, and took some 0.15 s here under load; one that read until the flood
    // had ended took 1 to 7 s.
    EXPECT_LT(ms, 800) << "the listing took " << ms << " ms";
    // The flood's datagrams are no answer; controllers whose answers found the socket full are missing, as UDP
    // may lose them.
    for (const AddressInfo &info : list)
        EXPECT_NE(info.address, bed.clientAddress);
}

TEST_F(Discovery, ReadsModelAndSerialFromTheJoinedAnswer)
{
    struct Case
    {
        const char *name;
        QStringList datagrams;
        QString listed; // "model serial", or empty when the controller must not be listed
    };
    const Case cases[] = {
        {"answer in two datagrams", {"VX4000:", "77:\r\n"}, "VX4000 77"},
        {"parts trimmed, tail unused", {" VX 4000\t: 4294967295 :rest\r\n"}, "VX 4000 4294967295"},
        {"serial beyond 32 bits", {"VX4000:4294967296:\r\n"}, "VX4000 0"},
        {"serial not a number", {"VX4000:12a:\r\n"}, "VX4000 0"},
        {"third ':' in the second datagram", {"VX4000:7:\r\n", "x:"}, ""},
        {"one ':' only", {"VX4000:7\r\n"}, ""},
        {"no answer", {}, ""},
    };
    for (const QString &controller : controllers()) {
        if (controller != Nine) {
            ASSERT_TRUE(setDiscovery(controller, {{"silent", true}}));
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setDiscovery(Nine, {{"answer", QJsonArray::fromStringList(c.datagrams)}}));
        const QList<AddressInfo> found = EthernetConnection::discover();
        QStringList listed;
        for (const AddressInfo &info : found)
            listed << info.model + u' ' + QString::number(info.serial);
        EXPECT_EQ(listed, c.listed.isEmpty() ? QStringList() : QStringList{c.listed});
        if (!found.isEmpty()) {
            EXPECT_EQ(found.first().address, Nine);
        }
    }
}

TEST_F(Discovery, ListsBroadcastAnswersAsUnreachable)
{
    ASSERT_TRUE(setDiscovery(Nine, {{"broadcast", true}}));
    ASSERT_TRUE(setDiscovery(Ten, {{"broadcast", "10.77.0.255"}}));
    QStringList expected = defaultListing();
    expected[0] = Ten + QStringLiteral(" VX4000 10 eth0 10.77.0.255 unreachable");
    expected[3] = Nine + QStringLiteral(" VX4000 9 eth0 255.255.255.255 unreachable");
    EXPECT_EQ(describe(EthernetConnection::discover()), expected);
}

TEST_F(Discovery, ListsAControllerSeenThroughTwoInterfacesOnce)
{
    // A second interface on the same LAN. Each interface answers address resolution for its own addresses only,
    // so that every answer comes in on the interface whose address it went to.
    const QString switchNs = qEnvironmentVariable("TESTBED_SWITCH_NS");
    ASSERT_FALSE(switchNs.isEmpty());
    QFile arpIgnore(QStringLiteral("/proc/sys/net/ipv4/conf/all/arp_ignore"));
    ASSERT_TRUE(arpIgnore.open(QIODevice::WriteOnly) && arpIgnore.write("1\n") == 2)
        << qPrintable(arpIgnore.errorString());
    arpIgnore.close();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    ASSERT_TRUE(
        runCommand("ip", {"-n", switchNs, "link", "add", "pd", "type", "veth", "peer", "name", "eth1", "netns", pid}));
    struct Removal
    {
        ~Removal() { runCommand("ip", {"link", "del", "eth1"}); }
    } removal;
    ASSERT_TRUE(runCommand("ip", {"-n", switchNs, "link", "set", "pd", "master", "br0", "up"}));
    ASSERT_TRUE(runCommand("ip", {"addr", "add", SecondLocal + "/24", "dev", "eth1"}));
    ASSERT_TRUE(runCommand("ip", {"link", "set", "eth1", "up"}));
    // Until the kernel has taken the new link's carrier in (it does that a little later, from a work queue of its
    // own), whatever is sent through the link is dropped.
    ASSERT_TRUE(waitFor([] {
        return QNetworkInterface::interfaceFromName(QStringLiteral("eth1")).flags().testFlag(
            QNetworkInterface::IsRunning);
    }));

    // The socket of the address listed first is created first; its adapter is the one listed.
    const QList<QHostAddress> locals = QNetworkInterface::allAddresses();
    ASSERT_TRUE(locals.contains(QHostAddress(SecondLocal)));
    const bool eth0First = locals.indexOf(QHostAddress(bed.clientAddress)) < locals.indexOf(QHostAddress(SecondLocal));
    const QString adapter =
        eth0First ? QStringLiteral(" eth0 ") + bed.clientAddress : QStringLiteral(" eth1 ") + SecondLocal;

    QStringList expected = defaultListing();
    for (QString &line : expected)
        line.replace(QStringLiteral(" eth0 ") + bed.clientAddress, adapter);
    EXPECT_EQ(describe(EthernetConnection::discover()), expected);

    // Each controller got (and answered) both requests.
    QStringList senders;
    for (const QString &request : requests(first, 2))
        senders << request.section(u':', 0, 0);
    senders.sort();
    EXPECT_EQ(senders, QStringList({SecondLocal, bed.clientAddress}));
}

TEST_F(Discovery, AvailableAddressesListTheNetworkControllersFirst)
{
    const QList<AddressInfo> all = Connection::availableAddresses();
    ASSERT_GE(all.size(), 4);
    EXPECT_EQ(describe(all.mid(0, 4)), defaultListing());
}

} // namespace
