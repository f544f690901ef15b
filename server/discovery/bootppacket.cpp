/*
 * Builds and edits the fixed 326-byte BOOTP image that the responder sends and reads. blank() sets
 * the Ethernet header fields and the magic cookie, and pendingRequest() and oneOff() both start
 * from it. reply() turns a copy into a BOOTREPLY and leaves the packet untouched. number() and
 * setNumber() read and write big-endian 32-bit fields.
 */
#include "bootppacket.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint8_t Ethernet = 1;
constexpr std::uint8_t BroadcastFlag = 0x80;
constexpr std::uint8_t MagicCookie[] = {0x63, 0x82, 0x53, 0x63};
// Every probe carries this same xid.
constexpr std::uint32_t ProbeXid = 0x42424242;
// The product that speaks DHCP and gets options in its replies.
constexpr std::uint8_t Vx188 = 88;
constexpr std::uint8_t OptionMessageType = 53;
constexpr std::uint8_t OptionServerId = 54;
constexpr std::uint8_t OptionLease = 51;
constexpr std::uint8_t OptionNetmask = 1;
constexpr std::uint8_t OptionEnd = 0xFF;
// One day: 24 × 3600 seconds.
constexpr std::uint32_t LeaseSeconds = 86400;

} // namespace

BootpPacket BootpPacket::blank()
{
    BootpPacket packet;
    packet.set(Htype, Ethernet);
    packet.set(Hlen, MacLength);
    packet.set(Flags, BroadcastFlag);
    // Bytes 236-239; the options area starts right after, at 240.
    std::copy(std::begin(MagicCookie), std::end(MagicCookie), packet.bytes.begin() + Cookie);
    return packet;
}

BootpPacket BootpPacket::pendingRequest(const BootpPacket &request, std::uint32_t serverIp)
{
    BootpPacket packet = blank();
    // The reply carries the request's xid so that the client can match it to its request.
    packet.setNumber(Xid, request.number(Xid));
    std::copy_n(request.bytes.begin() + Chaddr, MacLength, packet.bytes.begin() + Chaddr);
    packet.set(MessageType, request.at(MessageType));
    // Option 54 takes bytes 243-248: code, length 4, then the address, which ends just before
    // Lease at 249.
    packet.set(ServerId, OptionServerId);
    packet.set(ServerId + 1, 4);
    packet.setNumber(ServerIdValue, serverIp);
    return packet;
}

BootpPacket BootpPacket::oneOff(const QByteArray &mac)
{
    BootpPacket packet = blank();
    // A MAC shorter than 6 bytes leaves the rest of chaddr at 0.
    std::memcpy(packet.bytes.data() + Chaddr, mac.constData(), std::size_t(std::min<qsizetype>(mac.size(), MacLength)));
    return packet;
}

void BootpPacket::makeProbe(const QByteArray &mac)
{
    set(Op, BootRequest);
    setMessageType(Discover);
    // The packet may hold an earlier datagram, so chaddr is cleared first and a short MAC leaves
    // no stale bytes behind.
    std::fill_n(bytes.begin() + Chaddr, MacLength, 0);
    std::memcpy(bytes.data() + Chaddr, mac.constData(), std::size_t(std::min<qsizetype>(mac.size(), MacLength)));
    setNumber(Xid, ProbeXid);
}

void BootpPacket::setMessageType(std::uint8_t type)
{
    set(Options, OptionMessageType);
    set(Options + 1, 1);
    set(MessageType, type);
}

QByteArray BootpPacket::reply(std::uint32_t netmask) const
{
    BootpPacket image = *this;
    image.set(Op, BootReply);
    // Option 51 takes bytes 249-254 and option 1 takes 255-260, each as code, length 4 and a
    // value. Bytes 261-324 stay as they are, and 325 ends the options.
    if (product() == Vx188) {
        const std::uint8_t lease[] = {OptionLease, 4};
        std::copy(std::begin(lease), std::end(lease), image.bytes.begin() + Lease);
        image.setNumber(Lease + 2, LeaseSeconds);
        image.set(Netmask, OptionNetmask);
        image.set(Netmask + 1, 4);
        image.setNumber(Netmask + 2, netmask);
        image.set(End, OptionEnd);
    } else {
        // Clears from 240 onward, removing options 53 and 54 as well but keeping the cookie.
        std::fill(image.bytes.begin() + Options, image.bytes.end(), 0);
    }
    return image.toByteArray();
}

void BootpPacket::overwrite(const QByteArray &datagram)
{
    // Bytes past the end of a shorter datagram keep their earlier values.
    std::memcpy(bytes.data(), datagram.constData(), std::size_t(std::min<qsizetype>(datagram.size(), Size)));
}

std::uint32_t BootpPacket::number(int offset) const
{
    // For example, bytes C0 A8 01 0A give 0xC0A8010A.
    return std::uint32_t(at(offset)) << 24 | std::uint32_t(at(offset + 1)) << 16 | std::uint32_t(at(offset + 2)) << 8
           | at(offset + 3);
}

void BootpPacket::setNumber(int offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        set(offset + i, std::uint8_t(value >> (24 - 8 * i)));
}

QByteArray BootpPacket::mac() const
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data() + Chaddr), MacLength);
}

QString BootpPacket::macText() const
{
    return QString::fromLatin1(mac().toHex(':'));
}

QByteArray BootpPacket::toByteArray() const
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), Size);
}
