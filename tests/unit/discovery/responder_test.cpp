// The responder on a LAN of the test bed: requests from a scripted peer in a LAN host reach the responder in this
// process over real sockets. ctest runs these in a bed (discovery.Responder*); run directly they are skipped.
#include "peer.h"
#include "printers.h"
#include "sendarp.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace dhcptest;

const QString Vx188Mac = QStringLiteral("02:56:4d:58:01:02");
const QString OtherMac = QStringLiteral("02:56:4d:10:00:05");

QStringList describe(const QList<IpRequest> &requests)
{
    QStringList lines;
    for (const IpRequest &r : requests)
        lines << QStringLiteral("%1 %2 %3 %4 %5").arg(r.mac, r.product, QString::number(r.serial), r.interfaceName,
                                                        r.interfaceIp);
    return lines;
}

// The hardware address of eth0 in a namespace of the bed, as arping writes it.
QString hardwareAddress(const QString &ns)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-j"), QStringLiteral("link"),
                                    QStringLiteral("show"), QStringLiteral("eth0")});
    ip.waitForFinished(10000);
    const QJsonArray links = QJsonDocument::fromJson(ip.readAllStandardOutput()).array();
    return links.first().toObject().value(QStringLiteral("address")).toString().toLower().replace(u':', u'-');
}

// A packet socket on eth0 of a namespace of the bed, made in a thread that enters that namespace (a thread's own
// network namespace is its socket's); -1 when it cannot be had.
int packetSocketIn(const QString &ns)
{
    int fd = -1;
    std::thread([&] {
        const int netns = ::open(("/run/netns/" + ns.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
        if (netns < 0)
            return;
        if (::setns(netns, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(ETH_P_ARP);
            address.sll_ifindex = int(::if_nametoindex("eth0"));
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                ::close(std::exchange(fd, -1));
        }
        ::close(netns);
    }).join();
    return fd;
}

class Responder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bed = TestBedInfo::fromEnvironment();
        if (!bed.valid())
            GTEST_SKIP() << "needs the test bed: run through ctest (discovery.Responder)";
        peer = std::make_unique<Peer>(bed.lanNamespaces.first());
    }

    void start()
    {
        server = std::make_unique<ProbedServer>();
        changes = std::make_unique<QSignalSpy>(server.get(), &DhcpServer::ipRequestsChanged);
    }

    // Waits until ipRequestsChanged has been emitted `count` times in all.
    bool changed(int count, int ms = 10000)
    {
        return waitFor([&] { return changes->count() >= count; }, ms);
    }

    QString requestLine(const QString &mac, const QString &product, int serial, const QString &ip = {}) const
    {
        return QStringLiteral("%1 %2 %3 eth0 %4").arg(mac, product, QString::number(serial),
                                                      ip.isEmpty() ? bed.clientAddress : ip);
    }

    TestBedInfo bed;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<ProbedServer> server;
    std::unique_ptr<QSignalSpy> changes;
};

TEST_F(Responder, RecordsVendorRequestsInMacTextOrder)
{
    // The prefix setting in upper case still matches the lowercase MAC text.
    qputenv(DhcpServer::VendorMacPrefixVariable, "02:56:4D");
    start();
    qunsetenv(DhcpServer::VendorMacPrefixVariable);
    ASSERT_EQ(server->vendorMacPrefix(), QStringLiteral("02:56:4D"));

    const QStringList macs{QStringLiteral("00:11:22:58:01:02"), Vx188Mac, QStringLiteral("02:56:4d:07:00:05"),
                           QStringLiteral("02:56:4d:10:ff:ff"), QStringLiteral("02:56:4d:c8:00:01")};
    QList<QByteArray> datagrams;
    for (const QString &mac : macs)
        datagrams << request(mac, 0x1234, 1);
    ASSERT_TRUE(peer->send(datagrams));
    ASSERT_TRUE(changed(4));
    // The foreign MAC came first and emitted nothing.
    EXPECT_EQ(changes->count(), 4);
    EXPECT_EQ(describe(server->ipRequests()),
              QStringList({requestLine(QStringLiteral("02:56:4d:07:00:05"), {}, 5),
                           requestLine(QStringLiteral("02:56:4d:10:ff:ff"), QStringLiteral("VX116"), 65535),
                           requestLine(Vx188Mac, QStringLiteral("VX188"), 258),
                           requestLine(QStringLiteral("02:56:4d:c8:00:01"), {}, 1)}));
}

TEST_F(Responder, ASecondDiscoverKeepsTheFirstXidAndTheExpiryFollowsTheLast)
{
    start();
    ASSERT_TRUE(peer->send({request(Vx188Mac, 0x11111111, 1), request(OtherMac, 0x22222222, 1)}));
    ASSERT_TRUE(changed(2));
    DhcpClient *vx188 = server->client(Vx188Mac);
    ASSERT_TRUE(vx188);
    EXPECT_TRUE(vx188->timer.isActive());
    EXPECT_EQ(vx188->timer.interval(), 61000);
    EXPECT_EQ(server->client(OtherMac)->timer.interval(), 6000);
    QElapsedTimer sinceFirst;
    sinceFirst.start();

    // Two seconds on, both ask again with other xids; a marker request after them shows they have been handled.
    ASSERT_FALSE(waitFor([] { return false; }, 2000));
    const QString marker = QStringLiteral("02:56:4d:20:00:01");
    ASSERT_TRUE(peer->send({request(Vx188Mac, 0x33333333, 1), request(OtherMac, 0x44444444, 1),
                            request(marker, 0x55555555, 1)}));
    ASSERT_TRUE(changed(3));
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    EXPECT_EQ(changes->count(), 3);
    EXPECT_EQ(server->client(Vx188Mac)->packet.number(BootpPacket::Xid), 0x11111111u);
    EXPECT_EQ(server->client(OtherMac)->packet.number(BootpPacket::Xid), 0x22222222u);

    // The other product expires 6 s after its last request, not its first; the VX188 stays.
    ASSERT_TRUE(waitFor([&] { return !server->client(OtherMac); }, 15000));
    EXPECT_GE(sinceFirst.elapsed(), 7500);
    EXPECT_GE(sinceSecond.elapsed(), 5500);
    EXPECT_TRUE(server->client(Vx188Mac));
    EXPECT_FALSE(describe(server->ipRequests()).join(u'\n').contains(OtherMac));
}

TEST_F(Responder, ARequestTakesTheLastIpv4AddressOfItsInterface)
{
    const QString second = QStringLiteral("10.77.0.250");
    ASSERT_TRUE(runCommand("ip", {"addr", "add", second + "/24", "dev", "eth0"}));
    struct Removal
    {
        QString address;
        ~Removal() { runCommand("ip", {"addr", "del", address + "/24", "dev", "eth0"}); }
    } removal{second};
    start();
    ASSERT_TRUE(peer->send({request(OtherMac, 1, 1)}));
    ASSERT_TRUE(changed(1));
    EXPECT_EQ(describe(server->ipRequests()), QStringList{requestLine(OtherMac, QStringLiteral("VX116"), 5, second)});
    EXPECT_EQ(server->client(OtherMac)->packet.toByteArray().mid(BootpPacket::ServerId, 6).toHex(),
              QByteArray("36040a4d00fa"));
}

TEST_F(Responder, IgnoresShortForeignTypedAndUnrequestedDatagrams)
{
    start();
    QByteArray longer = request(QStringLiteral("02:56:4d:30:00:04"), 4, 1, 400);
    longer.replace(326, 74, QByteArray(74, '\xEE'));
    ASSERT_TRUE(peer->send({request(QStringLiteral("02:56:4d:30:00:01"), 1, 1, 242),
                            request(QStringLiteral("02:56:4d:30:00:02"), 2, 2),
                            request(QStringLiteral("02:56:4d:30:00:03"), 3, 3), longer}));
    ASSERT_TRUE(changed(1));
    EXPECT_EQ(changes->count(), 1);
    EXPECT_EQ(describe(server->ipRequests()),
              QStringList{requestLine(QStringLiteral("02:56:4d:30:00:04"), QStringLiteral("VX148"), 4)});
}

TEST_F(Responder, RequestBeforeAnOfferEndsThePendingRequestSilently)
{
    start();
    ASSERT_TRUE(peer->start({QStringLiteral("listen")}));
    ASSERT_TRUE(peer->send({request(Vx188Mac, 7, 1), request(OtherMac, 8, 1)}));
    ASSERT_TRUE(changed(2));
    ASSERT_TRUE(peer->send({request(Vx188Mac, 9, 3)}));
    ASSERT_TRUE(changed(3));
    EXPECT_FALSE(server->client(Vx188Mac));

    // The first datagram the LAN sees is the reply of this assignment: the DHCPREQUEST got none. Nobody holds the
    // address, so the ARP check fails after its 100 ms.
    QElapsedTimer took;
    took.start();
    EXPECT_FALSE(server->assignIp(OtherMac, QStringLiteral("10.77.0.123")));
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_EQ(changes->count(), 4);
    EXPECT_TRUE(server->ipRequests().isEmpty());
    const QJsonObject reply = peer->next();
    EXPECT_EQ(reply.value("from").toString(), bed.clientAddress + QStringLiteral(":67"));
    EXPECT_EQ(reply.value("to").toString(), QStringLiteral("10.77.0.255"));
    const QByteArray bytes = QByteArray::fromHex(reply.value("hex").toString().toLatin1());
    ASSERT_EQ(bytes.size(), BootpPacket::Size);
    EXPECT_EQ(bytes.left(20).toHex(), QByteArray("020106" "00" "00000008" "0000" "8000" "00000000" "0a4d007b"));
    EXPECT_EQ(bytes.mid(28, 6).toHex(), QByteArray("02564d100005"));
    EXPECT_EQ(bytes.mid(240), QByteArray(86, '\0'));
}

TEST_F(Responder, Vx188OfferRequestAndAckOnTheWire)
{
    start();
    ASSERT_TRUE(peer->start({QStringLiteral("client"), QStringLiteral("--mac"), Vx188Mac, QStringLiteral("--xid"),
                             QStringLiteral("cafe0188"), QStringLiteral("--take")}));
    ASSERT_TRUE(changed(1));

    // The peer answers the offer at once and takes the address after the ack, so the ARP check finds it.
    QElapsedTimer took;
    took.start();
    EXPECT_TRUE(server->assignIp(Vx188Mac, QStringLiteral("10.77.0.124")));
    EXPECT_GE(took.elapsed(), 1000);
    EXPECT_TRUE(server->ipRequests().isEmpty());
    EXPECT_EQ(changes->count(), 2);

    const QByteArray head = "020106" "00" "cafe0188" "0000" "8000" "00000000" "0a4d007c";
    const QByteArray tail = "36040a4d00fe" "330400015180" "0104ffffff00";
    for (const char *type : {"350102", "350105"}) {
        SCOPED_TRACE(type);
        const QJsonObject reply = peer->next();
        EXPECT_EQ(reply.value("to").toString(), QStringLiteral("10.77.0.255"));
        const QByteArray bytes = QByteArray::fromHex(reply.value("hex").toString().toLatin1());
        ASSERT_EQ(bytes.size(), BootpPacket::Size);
        EXPECT_EQ(bytes.left(20).toHex(), head);
        EXPECT_EQ(bytes.mid(240, 21).toHex(), QByteArray(type) + tail);
        EXPECT_EQ(bytes.mid(261, 64), QByteArray(64, '\0'));
        EXPECT_EQ(quint8(bytes[325]), 0xFF);
    }
    EXPECT_EQ(peer->finish(), 0);
}

TEST_F(Responder, Vx188WithoutRequestStaysPendingAndIsAcknowledgedLater)
{
    start();
    ASSERT_TRUE(peer->start({QStringLiteral("client"), QStringLiteral("--mac"), Vx188Mac, QStringLiteral("--xid"),
                             QStringLiteral("00000042"), QStringLiteral("--no-request")}));
    ASSERT_TRUE(changed(1));
    QElapsedTimer took;
    took.start();
    EXPECT_FALSE(server->assignIp(Vx188Mac, QStringLiteral("10.77.0.125")));
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_EQ(peer->finish(), 0); // it saw the offer
    ASSERT_TRUE(server->client(Vx188Mac));
    EXPECT_EQ(changes->count(), 1);

    Peer listener(bed.lanNamespaces.first());
    ASSERT_TRUE(listener.start({QStringLiteral("listen")}));
    ASSERT_TRUE(peer->send({request(Vx188Mac, 0x77, 3)}));
    const QByteArray ack = QByteArray::fromHex(listener.next().value("hex").toString().toLatin1());
    ASSERT_EQ(ack.size(), BootpPacket::Size);
    EXPECT_EQ(ack.mid(4, 4).toHex(), QByteArray("00000042"));
    EXPECT_EQ(ack.mid(16, 4).toHex(), QByteArray("0a4d007d"));
    EXPECT_EQ(ack.mid(240, 21).toHex(), QByteArray("350105" "36040a4d00fe" "330400015180" "0104ffffff00"));
    EXPECT_EQ(quint8(ack[325]), 0xFF);
    ASSERT_TRUE(changed(2));
    EXPECT_TRUE(server->ipRequests().isEmpty());
}

TEST_F(Responder, AnAddressThatIsNotIpv4IsNeverSent)
{
    start();
    ASSERT_TRUE(peer->start({QStringLiteral("listen")}));
    ASSERT_TRUE(peer->send({request(Vx188Mac, 7, 1), request(OtherMac, 8, 1)}));
    ASSERT_TRUE(changed(2));
    // The VX188's request stays pending after the wait for its DHCPREQUEST; any other product's request ends.
    EXPECT_FALSE(server->assignIp(Vx188Mac, QStringLiteral("fd00::7")));
    EXPECT_TRUE(server->client(Vx188Mac));
    EXPECT_EQ(changes->count(), 2);
    EXPECT_FALSE(server->assignIp(OtherMac, QStringLiteral("10.77.0.300")));
    EXPECT_FALSE(server->client(OtherMac));
    EXPECT_EQ(changes->count(), 3);

    // The first datagram the LAN sees is the offer of an address that is one: the two calls before sent nothing.
    EXPECT_FALSE(server->assignIp(Vx188Mac, QStringLiteral("10.77.0.126")));
    const QByteArray offer = QByteArray::fromHex(peer->next().value("hex").toString().toLatin1());
    ASSERT_EQ(offer.size(), BootpPacket::Size);
    EXPECT_EQ(offer.mid(16, 4).toHex(), QByteArray("0a4d007e"));
    EXPECT_EQ(offer.mid(240, 3).toHex(), QByteArray("350102"));
}

TEST_F(Responder, ADiscoverOnAnInterfaceWithoutIpv4RecordsNothing)
{
    // A link of the server host with an IPv6 address only.
    ASSERT_TRUE(runCommand("ip", {"link", "add", "v6only", "type", "veth", "peer", "name", "v6peer"}));
    struct Removal
    {
        ~Removal() { runCommand("ip", {"link", "del", "v6only"}); }
    } removal;
    ASSERT_TRUE(runCommand("ip", {"addr", "add", "fd00:77::1/64", "dev", "v6only", "nodad"}));
    const int v6only = QNetworkInterface::interfaceIndexFromName(QStringLiteral("v6only"));
    ASSERT_GT(v6only, 0);
    start();
    const struct
    {
        const char *what;
        int index;
    } cases[] = {
        {"an interface with IPv6 only", v6only},
        {"an index that names no interface", 999999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = changes->count();
        QNetworkDatagram datagram(request(OtherMac, 1, 1));
        datagram.setInterfaceIndex(uint(c.index));
        server->handleDatagram(datagram);
        // The change is announced all the same.
        EXPECT_EQ(changes->count(), before + 1);
        EXPECT_TRUE(server->ipRequests().isEmpty());
    }
}

TEST_F(Responder, ArpCheckFindsTheHolderAndGivesUpAfter100Ms)
{
    start();
    const QString lanHost = bed.lanAddresses.first();
    // The answer names the LAN host's own interface, written as lowercase pairs joined by '-'. It must come within
    // arping's 100 ms, which a busy machine may miss once.
    const QString holder = hardwareAddress(bed.lanNamespaces.first());
    ASSERT_EQ(holder.size(), 17);
    QString answer;
    for (int attempt = 0; attempt < 5 && answer.isEmpty(); ++attempt)
        answer = server->arping(bed.clientAddress, lanHost);
    EXPECT_EQ(answer, holder);

    QElapsedTimer took;
    took.start();
    EXPECT_EQ(server->arping(bed.clientAddress, QStringLiteral("10.77.0.201")), QString());
    EXPECT_GE(took.elapsed(), 90);
    EXPECT_LT(took.elapsed(), 600);
    EXPECT_EQ(server->arping(bed.clientAddress, QStringLiteral("10.77.0")), QString());
    // A source that no interface here owns.
    EXPECT_EQ(server->arping(QStringLiteral("10.9.9.9"), lanHost), QString());
}

TEST_F(Responder, AnArpFloodHoldsUpNeitherTheCheckNorItsDeadline)
{
    start();
    // ARP replies of a LAN host to this host, about an address that nobody asks for, as fast as six threads send
    // them (together quicker than the check reads them), for longer than the check may take.
    const int socket = packetSocketIn(bed.lanNamespaces.first());
    ASSERT_GE(socket, 0);
    const QByteArray to = QByteArray::fromHex(QNetworkInterface::interfaceFromName(QStringLiteral("eth0"))
                                                  .hardwareAddress().toLatin1().replace(':', ""));
    ASSERT_EQ(to.size(), 6);
    QByteArray frame = to + QByteArray(6, '\x02') + QByteArray::fromHex("0806" "0001" "0800" "06" "04" "0002")
                       + QByteArray(6, '\x02') + QByteArray::fromHex("0a4d004d") + to;
    in_addr target{};
    ::inet_pton(AF_INET, bed.clientAddress.toLatin1().constData(), &target);
    frame += QByteArray(reinterpret_cast<const char *>(&target), 4);
    constexpr int FloodMs = 6000;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 6; ++i)
        senders.emplace_back([&] {
            // Many frames to a system call: the check's reader takes one per call.
            std::vector<iovec> parts(64, iovec{const_cast<char *>(frame.constData()), size_t(frame.size())});
            std::vector<mmsghdr> messages(parts.size());
            for (size_t n = 0; n < parts.size(); ++n) {
                messages[n].msg_hdr.msg_iov = &parts[n];
                messages[n].msg_hdr.msg_iovlen = 1;
            }
            const QDeadlineTimer end(FloodMs);
            while (!stop && !end.hasExpired()) {
                const int went = ::sendmmsg(socket, messages.data(), unsigned(messages.size()), 0);
                sent += went > 0 ? went : 0;
            }
        });
    QThread::msleep(50);

    // The check gives up after its 100 ms, flood or not; and the ARP request itself after its own time-out.
    QElapsedTimer took;
    took.start();
    const QString answer = server->arping(bed.clientAddress, QStringLiteral("10.77.0.201"));
    const qint64 checkMs = took.elapsed();
    in_addr source{};
    in_addr nobody{};
    ::inet_pton(AF_INET, bed.clientAddress.toLatin1().constData(), &source);
    ::inet_pton(AF_INET, "10.77.0.202", &nobody);
    char mac[6];
    std::uint32_t length = sizeof mac;
    took.restart();
    const std::uint32_t result = platform::SendARP(nobody.s_addr, source.s_addr, mac, &length);
    const qint64 requestMs = took.elapsed();
    stop = true;
    for (std::thread &sender : senders)
        sender.join();
    ::close(socket);
    EXPECT_EQ(answer, QString());
    EXPECT_EQ(result, platform::ERROR_NOT_FOUND);
    // Here the check took some 0.1 s and the request 1.0 s; reading until the socket was empty took up to 3.1 s and
    // 2.9 s while some 1.6 million frames a second came.
    EXPECT_LT(checkMs, 600) << sent << " frames sent";
    EXPECT_LT(requestMs, platform::SendArpTimeoutMs + 500) << sent << " frames sent";
}

} // namespace
