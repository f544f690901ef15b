// Networks with another DHCP server (dnsmasq on the LAN), and a host without any Ethernet interface. ctest runs
// the first in a bed (discovery.ForeignServer) and the second in a namespace with loopback only
// (discovery.NoEthernet); run directly they are skipped.
#include "peer.h"

#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace dhcptest;

const QString Mac = QStringLiteral("02:56:4d:10:00:09");

QNetworkDatagram arrivedOn(const QByteArray &data, const QString &interfaceName)
{
    QNetworkDatagram datagram(data);
    datagram.setInterfaceIndex(uint(QNetworkInterface::interfaceIndexFromName(interfaceName)));
    return datagram;
}

class ForeignServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bed = TestBedInfo::fromEnvironment();
        if (!bed.valid())
            GTEST_SKIP() << "needs the test bed: run through ctest (discovery.ForeignServer)";
        ASSERT_TRUE(directory.isValid());
    }

    void TearDown() override
    {
        if (dnsmasq.state() != QProcess::NotRunning) {
            dnsmasq.terminate();
            if (!dnsmasq.waitForFinished(5000))
                dnsmasq.kill();
            dnsmasq.waitForFinished(5000);
        }
    }

    // dnsmasq serving addresses on the LAN host, answering `delaySeconds` after a request.
    bool startDnsmasq(int delaySeconds)
    {
        QStringList arguments{"netns", "exec", bed.lanNamespaces.first(), "dnsmasq", "--no-daemon",
                              "--conf-file=/dev/null", "--port=0", "--interface=eth0", "--bind-interfaces",
                              "--dhcp-range=10.77.0.100,10.77.0.150,1h", "--no-ping",
                              "--dhcp-leasefile=" + directory.filePath("leases")};
        if (delaySeconds > 0)
            arguments << QStringLiteral("--dhcp-reply-delay=%1").arg(delaySeconds);
        dnsmasq.setProcessChannelMode(QProcess::MergedChannels);
        dnsmasq.start(QStringLiteral("ip"), arguments);
        QByteArray log;
        return waitFor([&] {
            log += dnsmasq.readAll();
            return log.contains("DHCP, IP range") || dnsmasq.state() == QProcess::NotRunning;
        }) && dnsmasq.state() == QProcess::Running;
    }

    TestBedInfo bed;
    QTemporaryDir directory;
    QProcess dnsmasq;
};

TEST_F(ForeignServer, AnAnswerWithinTheProbeWindowLeavesTheNetworkAlone)
{
    ASSERT_TRUE(startDnsmasq(0));
    ProbedServer server;
    QSignalSpy changes(&server, &DhcpServer::ipRequestsChanged);
    ASSERT_TRUE(waitFor([&] { return !server.probing(); }, 5000));
    const int eth0 = QNetworkInterface::interfaceIndexFromName(QStringLiteral("eth0"));
    EXPECT_TRUE(server.foreign().contains(eth0));

    // Also after the probe window: a request on that network is dropped, one on another interface is served.
    server.handleDatagram(arrivedOn(request(Mac, 1, 1), QStringLiteral("eth0")));
    EXPECT_EQ(changes.count(), 0);
    server.handleDatagram(arrivedOn(request(Mac, 1, 1), QStringLiteral("lo")));
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(ForeignServer, AnAnswerAfterTheProbeWindowChangesNothing)
{
    Peer listener(bed.lanNamespaces.first());
    ASSERT_TRUE(listener.start({QStringLiteral("listen")}));
    ASSERT_TRUE(startDnsmasq(2));
    ProbedServer server;
    QSignalSpy changes(&server, &DhcpServer::ipRequestsChanged);
    // dnsmasq's offer to the probe goes out two seconds later, after the window.
    const QJsonObject offer = listener.next(15000);
    ASSERT_FALSE(offer.isEmpty());
    EXPECT_EQ(QByteArray::fromHex(offer.value("hex").toString().toLatin1()).mid(4, 4).toHex(), QByteArray("42424242"));
    EXPECT_FALSE(server.probing());
    EXPECT_TRUE(server.foreign().isEmpty());

    Peer peer(bed.lanNamespaces.first());
    ASSERT_TRUE(peer.send({request(Mac, 1, 1)}));
    ASSERT_TRUE(waitFor([&] { return changes.count() == 1; }));
    EXPECT_EQ(server.ipRequests().size(), 1);
}

TEST_F(ForeignServer, AnAnswerFromAnAddressOfThisHostMarksNothing)
{
    // A server on the LAN host that answers whatever reaches its port 68.
    Peer reflector(bed.lanNamespaces.first());
    ASSERT_TRUE(reflector.start({QStringLiteral("reflect")}));
    ProbedServer server;
    // Within the probe window, an answer from this host's own address, broadcast on the LAN as our own replies are:
    // its copy on this host is queued to the probe socket before the copy on the wire reaches the LAN host, whose
    // answer comes back to that socket behind it. So once that answer has marked eth0, ours has been read.
    QUdpSocket own;
    ASSERT_TRUE(own.bind(QHostAddress(bed.clientAddress), 0));
    ASSERT_EQ(own.writeDatagram(request(Mac, 1, 2), QHostAddress(QStringLiteral("10.77.0.255")), 68), 300);
    const int eth0 = QNetworkInterface::interfaceIndexFromName(QStringLiteral("eth0"));
    ASSERT_TRUE(waitFor([&] { return server.foreign().contains(eth0); }, 5000));
    EXPECT_EQ(server.foreign(), QList<int>{eth0});
}

TEST(NoEthernet, TheProbeWindowEndsAndOtherInterfacesAreServed)
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (interface.type() == QNetworkInterface::Ethernet)
            GTEST_SKIP() << "needs a host without Ethernet interfaces: run through ctest (discovery.NoEthernet)";
    }
    ProbedServer server;
    QSignalSpy changes(&server, &DhcpServer::ipRequestsChanged);
    EXPECT_TRUE(server.probing());
    ASSERT_TRUE(waitFor([&] { return !server.probing(); }, 5000));
    EXPECT_TRUE(server.foreign().isEmpty());

    QUdpSocket controller;
    controller.writeDatagram(request(Mac, 1, 1), QHostAddress::LocalHost, 67);
    ASSERT_TRUE(waitFor([&] { return changes.count() == 1; }));
    const QList<IpRequest> requests = server.ipRequests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.first().interfaceName, QStringLiteral("lo"));
    EXPECT_EQ(requests.first().interfaceIp, QStringLiteral("127.0.0.1"));
}

} // namespace
