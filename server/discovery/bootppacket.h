#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// The 326-byte image of a BOOTP message as the responder writes it: the BOOTP header, the magic cookie and an
// options area of fixed layout. Numbers of more than one byte are in network byte order. Of a request only the
// xid, the first 6 bytes of chaddr and the message-type byte at offset 242 are ever read.
class BootpPacket
{
public:
    static constexpr int Size = 326;

    // Offsets of the fields.
    static constexpr int Op = 0;
    static constexpr int Htype = 1;
    static constexpr int Hlen = 2;
    static constexpr int Xid = 4;
    static constexpr int Flags = 10;
    static constexpr int Yiaddr = 16;
    static constexpr int Chaddr = 28;
    static constexpr int Cookie = 236;
    static constexpr int Options = 240;
    // The value of option 53 when it is the first option: the message type.
    static constexpr int MessageType = 242;
    // Option 54 (server identifier) as a pending request holds it: 36 04 and the address.
    static constexpr int ServerId = 243;
    static constexpr int ServerIdValue = 245;
    // Option 51 (lease time) and option 1 (subnet mask) of a reply to a VX188, and its END.
    static constexpr int Lease = 249;
    static constexpr int Netmask = 255;
    static constexpr int End = 325;

    static constexpr int MacLength = 6;
    // The shortest datagram that holds the message-type byte.
    static constexpr int MinimumRequest = MessageType + 1;

    enum MessageTypeValue : std::uint8_t { Discover = 1, Offer = 2, Request = 3, Ack = 5 };
    enum OpValue : std::uint8_t { BootRequest = 1, BootReply = 2 };

    // All 326 bytes 0.
    BootpPacket() = default;

    // All 0 but for htype 1, hlen 6, the broadcast flag and the magic cookie.
    static BootpPacket blank();
    // The image of a pending request for `request` (a received DHCPDISCOVER): its xid, its MAC and its type byte,
    // with option 54 giving `serverIp` (host order).
    static BootpPacket pendingRequest(const BootpPacket &request, std::uint32_t serverIp);
    // The image of a client that never sent a request: the MAC bytes (at most 6 taken), xid 0, no options.
    static BootpPacket oneOff(const QByteArray &mac);

    // Turns this packet into the start-up probe from an interface with hardware address `mac`.
    void makeProbe(const QByteArray &mac);
    // Bytes 240-242: option 53 with the message type.
    void setMessageType(std::uint8_t type);
    // The 326 bytes of the reply to this request as they go on the wire: a DHCP reply with options 53 and 54 as
    // they stand, lease time, `netmask` (host order) and END for a VX188; a plain BOOTP reply without any options
    // for every other product. The packet itself is left as it is.
    QByteArray reply(std::uint32_t netmask) const;

    // Copies the first min(size, 326) bytes of a datagram over the image, from offset 0.
    void overwrite(const QByteArray &datagram);

    std::uint8_t at(int offset) const { return bytes[std::size_t(offset)]; }
    void set(int offset, std::uint8_t value) { bytes[std::size_t(offset)] = value; }
    std::uint32_t number(int offset) const;
    void setNumber(int offset, std::uint32_t value);

    // The first 6 bytes of chaddr, and their MAC text (lowercase hexadecimal pairs joined by ':').
    QByteArray mac() const;
    QString macText() const;
    // The fourth MAC octet: the product of one of the maker's controllers.
    std::uint8_t product() const { return at(Chaddr + 3); }
    // The fifth and sixth MAC octets as a 16-bit big-endian number.
    std::uint32_t serial() const { return std::uint32_t(at(Chaddr + 4)) << 8 | at(Chaddr + 5); }

    QByteArray toByteArray() const;

private:
    std::array<std::uint8_t, Size> bytes{};
};
