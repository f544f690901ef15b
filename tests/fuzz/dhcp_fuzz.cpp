// The responder's handling of received datagrams and its replies: any sequence of datagrams, arriving on loopback
// (an interface with an IPv4 address, so that requests are recorded), and of offers to the pending requests, as an
// address assignment makes them, must never crash it nor leave a pending request for a MAC outside the vendor
// prefix. Every reply goes out exactly when one is due (an offer of an address, and the DHCPREQUEST of a pending
// controller that has been offered one) and has the shape of its kind: 326 bytes, the xid of the DHCPDISCOVER that
// made the request, the offered address, the controller's MAC, and DHCP options for a VX188, none for the others.
//
// Input: steps one after another, each opened by two bytes n (big-endian). Below 0x8000, the n bytes that follow
// are a datagram. From 0x8000 on, the 4 bytes that follow are an address offered to pending request number
// (n - 0x8000) modulo the number pending.
#include "dhcpclient.h"
#include "dhcpserver.h"

#include "fuzzcheck.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QNetworkInterface>

#include <cstdint>
#include <map>

namespace {

class FuzzedServer : public DhcpServer
{
public:
    FuzzedServer() : DhcpServer(Network::None) {}
    using DhcpServer::handleDatagram;
    DhcpClient *client(const QString &mac) const { return clients.value(mac); }

    struct Sent
    {
        QByteArray datagram;
        QHostAddress to;
    };
    QList<Sent> sent;

protected:
    void transmit(const QByteArray &datagram, const QHostAddress &to) override { sent.append({datagram, to}); }
};

int loopbackIndex = 0;
QNetworkAddressEntry loopbackEntry;

constexpr std::uint8_t Vx188 = 88;

QByteArray bigEndian(std::uint32_t value)
{
    return QByteArray::fromHex(QByteArray::number(value, 16).rightJustified(8, '0'));
}

// A pending request as the target has seen it made and offered.
struct Pending
{
    QByteArray xid;
    std::uint32_t offered = 0;
};

// The one reply that must have gone out, to `mac` with `type` (DHCPOFFER or DHCPACK).
void checkReply(const FuzzedServer &server, const QString &mac, const Pending &pending, std::uint8_t type)
{
    FUZZ_CHECK(server.sent.size() == 1);
    const QByteArray &reply = server.sent.first().datagram;
    FUZZ_CHECK(server.sent.first().to == loopbackEntry.broadcast());
    FUZZ_CHECK(reply.size() == BootpPacket::Size);
    // BOOTREPLY over Ethernet, the request's xid, the broadcast flag, the address, the controller's MAC, the
    // magic cookie; every other header byte 0.
    QByteArray header(BootpPacket::Options, '\0');
    header.replace(0, 3, QByteArray::fromHex("020106"));
    header.replace(BootpPacket::Xid, 4, pending.xid);
    header[BootpPacket::Flags] = char(0x80);
    header.replace(BootpPacket::Yiaddr, 4, bigEndian(pending.offered));
    header.replace(BootpPacket::Chaddr, 6, QByteArray::fromHex(mac.toLatin1()));
    header.replace(BootpPacket::Cookie, 4, QByteArray::fromHex("63825363"));
    FUZZ_CHECK(reply.left(BootpPacket::Options) == header);

    QByteArray options(BootpPacket::Size - BootpPacket::Options, '\0');
    if (std::uint8_t(QByteArray::fromHex(mac.toLatin1()).at(3)) == Vx188) {
        // Message type, server identifier, lease time (86400 s), subnet mask, END.
        const QByteArray head = QByteArray::fromHex("3501") + char(type) + QByteArray::fromHex("3604")
                                + bigEndian(loopbackEntry.ip().toIPv4Address()) + QByteArray::fromHex("330400015180")
                                + QByteArray::fromHex("0104") + bigEndian(loopbackEntry.netmask().toIPv4Address());
        options.replace(0, head.size(), head);
        options[options.size() - 1] = char(0xFF);
    }
    FUZZ_CHECK(reply.mid(BootpPacket::Options) == options);
}

QStringList pendingMacs(const FuzzedServer &server, const QString &prefix)
{
    QStringList macs;
    for (const IpRequest &request : server.ipRequests()) {
        FUZZ_CHECK(request.mac.startsWith(prefix, Qt::CaseInsensitive) && request.mac.size() == 17);
        FUZZ_CHECK(macs.isEmpty() || macs.last() < request.mac);
        macs.append(request.mac);
    }
    return macs;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_dhcp";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    const QNetworkInterface loopback = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    loopbackIndex = loopback.index();
    // The responder answers from the interface's last IPv4 entry.
    const QList<QNetworkAddressEntry> entries = loopback.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
            loopbackEntry = entry;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedServer server;
    const QString prefix = server.vendorMacPrefix();
    std::map<QString, Pending> pending;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t word = std::size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const QStringList before = pendingMacs(server, prefix);
        server.sent.clear();

        if (word >= 0x8000) {
            if (before.isEmpty() || at + 4 > size)
                continue;
            const QString mac = before.at(qsizetype((word - 0x8000) % std::size_t(before.size())));
            const std::uint32_t address = std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16
                                          | std::uint32_t(data[at + 2]) << 8 | data[at + 3];
            at += 4;
            // What an assignment does before it waits: the address and the offer's type into the reply, and out.
            DhcpClient *client = server.client(mac);
            client->packet.setNumber(BootpPacket::Yiaddr, address);
            client->packet.setMessageType(BootpPacket::Offer);
            server.sendReply(client);
            pending[mac].offered = address;
            if (address != 0)
                checkReply(server, mac, pending[mac], BootpPacket::Offer);
            else
                FUZZ_CHECK(server.sent.isEmpty());
            FUZZ_CHECK(pendingMacs(server, prefix) == before);
            continue;
        }

        const std::size_t taken = std::min(word, size - at);
        const QByteArray bytes(reinterpret_cast<const char *>(data + at), qsizetype(taken));
        at += taken;
        QNetworkDatagram datagram(bytes);
        datagram.setInterfaceIndex(uint(loopbackIndex));
        server.handleDatagram(datagram);

        const QStringList after = pendingMacs(server, prefix);
        const bool read = bytes.size() > BootpPacket::MessageType;
        const QString mac = read ? QString::fromLatin1(bytes.mid(BootpPacket::Chaddr, 6).toHex(':')) : QString();
        const std::uint8_t type = read ? std::uint8_t(bytes.at(BootpPacket::MessageType)) : 0;
        if (read && type == BootpPacket::Request && before.contains(mac)) {
            // The DHCPREQUEST of a pending controller ends its request; it is acknowledged once offered an address.
            FUZZ_CHECK(!after.contains(mac));
            if (pending[mac].offered != 0)
                checkReply(server, mac, pending[mac], BootpPacket::Ack);
            else
                FUZZ_CHECK(server.sent.isEmpty());
            pending.erase(mac);
        } else {
            FUZZ_CHECK(server.sent.isEmpty());
        }
        for (const QString &added : after) {
            if (before.contains(added))
                continue;
            // Only a DHCPDISCOVER makes a request, and it keeps that datagram's xid.
            FUZZ_CHECK(added == mac && type == BootpPacket::Discover);
            pending[added] = Pending{bytes.mid(BootpPacket::Xid, 4)};
        }
    }
    return 0;
}
