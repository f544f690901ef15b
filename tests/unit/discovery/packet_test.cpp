// The packet images of the responder, byte for byte.
#include "bootppacket.h"
#include "dhcpclient.h"

#include <QHostAddress>

#include <gtest/gtest.h>

namespace {

// A 326-byte image: all 0 but for the spans given as (offset, hexadecimal bytes).
QByteArray image(std::initializer_list<std::pair<int, const char *>> spans)
{
    // Replacing exactly as many bytes as a span holds keeps the image at BootpPacket::Size for
    // spans inside it; a later span overwrites an earlier one where they overlap.
    QByteArray bytes(BootpPacket::Size, '\0');
    for (const auto &[offset, hex] : spans)
        bytes.replace(offset, QByteArray::fromHex(hex).size(), QByteArray::fromHex(hex));
    return bytes;
}

// Where two images differ, as "offset: expected/actual" lines.
std::string differences(const QByteArray &expected, const QByteArray &actual)
{
    // A size mismatch is reported on its own, because comparing index by index would read past the
    // end of the shorter image.
    if (expected.size() != actual.size())
        return "sizes " + std::to_string(expected.size()) + "/" + std::to_string(actual.size());
    std::string lines;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // For example, expected 0x35 and actual 0x00 at offset 240 give the line "240: 35/00".
        if (expected[i] != actual[i])
            lines += std::to_string(i) + ": " + QByteArray(1, expected[i]).toHex().toStdString() + "/"
                     + QByteArray(1, actual[i]).toHex().toStdString() + "\n";
    }
    return lines;
}

// A DHCPDISCOVER as a controller sends it, with options the responder never reads.
BootpPacket discover(const char *macHex, const char *xidHex)
{
    BootpPacket request;
    // Opcode 1, hardware type 1, address length 6, option 53 with value 1, the first three bytes
    // of option 61 at 243, and an end marker at 260; no expected image below has the 3d or the ff
    // at 260.
    request.overwrite(image({{0, "010106"},
                             {4, xidHex},
                             {28, macHex},
                             {236, "63825363"},
                             {240, "350101"},
                             {243, "3d0701"},
                             {260, "ff"}}));
    return request;
}

const std::uint32_t ServerIp = QHostAddress(QStringLiteral("10.77.0.254")).toIPv4Address();
const std::uint32_t Offered = QHostAddress(QStringLiteral("10.77.0.123")).toIPv4Address();
const std::uint32_t Mask24 = 0xFFFFFF00;

// The packet is taken by value, so the caller's pending packet keeps its own yiaddr and message
// type.
BootpPacket offered(BootpPacket packet, std::uint8_t type)
{
    packet.setNumber(BootpPacket::Yiaddr, Offered);
    packet.setMessageType(type);
    return packet;
}

TEST(BootpPacket, ImagesByteForByte)
{
    BootpPacket probe = BootpPacket::blank();
    probe.makeProbe(QByteArray::fromHex("0677d1d420fe"));
    // By the product table below, MAC byte 0x58 names a VX188 and its last two bytes 01 02 give
    // serial 258; 0x10 names a VX116.
    const BootpPacket vx188 = BootpPacket::pendingRequest(discover("02564d580102", "deadbeef"), ServerIp);
    const BootpPacket other = BootpPacket::pendingRequest(discover("02564d100102", "01020304"), ServerIp);
    const BootpPacket oneOff = BootpPacket::oneOff(QByteArray::fromHex("02:56:4D:58:00:07"));

    // Option 51 with 0x00015180 (86400 seconds), then option 1 with the /24 mask, both placed at
    // 249 right after the server identifier.
    const QByteArray vx188Options = QByteArray("330400015180" "0104ffffff00");
    const struct
    {
        const char *name;
        QByteArray actual;
        QByteArray expected;
    } cases[] = {
        {"start-up probe", probe.toByteArray(),
         image({{0, "010106"}, {4, "42424242"}, {10, "8000"}, {28, "0677d1d420fe"}, {236, "63825363"},
                {240, "350101"}})},
        {"pending request as created", vx188.toByteArray(),
         image({{0, "000106"}, {4, "deadbeef"}, {10, "8000"}, {28, "02564d580102"}, {236, "63825363"},
                {240, "000001"}, {243, "36040a4d00fe"}})},
        {"DHCPOFFER to a VX188", offered(vx188, BootpPacket::Offer).reply(Mask24),
         image({{0, "020106"}, {4, "deadbeef"}, {10, "8000"}, {16, "0a4d007b"}, {28, "02564d580102"},
                {236, "63825363"}, {240, "350102"}, {243, "36040a4d00fe"}, {249, vx188Options.constData()},
                {325, "ff"}})},
        {"DHCPACK to a VX188", offered(vx188, BootpPacket::Ack).reply(Mask24),
         image({{0, "020106"}, {4, "deadbeef"}, {10, "8000"}, {16, "0a4d007b"}, {28, "02564d580102"},
                {236, "63825363"}, {240, "350105"}, {243, "36040a4d00fe"}, {249, vx188Options.constData()},
                {325, "ff"}})},
        {"BOOTP reply to another product", offered(other, BootpPacket::Offer).reply(Mask24),
         image({{0, "020106"}, {4, "01020304"}, {10, "8000"}, {16, "0a4d007b"}, {28, "02564d100102"},
                {236, "63825363"}})},
        {"one-off DHCPOFFER to a VX188: xid 0, no server identifier", offered(oneOff, BootpPacket::Offer).reply(0xFFFF0000),
         image({{0, "020106"}, {10, "8000"}, {16, "0a4d007b"}, {28, "02564d580007"}, {236, "63825363"},
                {240, "350102"}, {249, "3304000151800104ffff0000"}, {325, "ff"}})},
        {"one-off client of a MAC text with two octets", BootpPacket::oneOff(QByteArray::fromHex("02:5g6")).toByteArray(),
         image({{1, "0106"}, {10, "8000"}, {28, "0256"}, {236, "63825363"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual.size(), BootpPacket::Size);
        // The images are compared with == so that a failure prints the offset lines from
        // differences.
        EXPECT_TRUE(c.actual == c.expected) << differences(c.expected, c.actual);
    }
}

TEST(BootpPacket, ReplyLeavesThePendingImageAsItWas)
{
    BootpPacket pending = offered(BootpPacket::pendingRequest(discover("02564d580102", "deadbeef"), ServerIp),
                                  BootpPacket::Offer);
    const QByteArray before = pending.toByteArray();
    // The reply image is returned, so the stored bytes must stay as they were.
    pending.reply(Mask24);
    EXPECT_TRUE(pending.toByteArray() == before);
}

TEST(BootpPacket, ADatagramOverwritesAtMostTheImage)
{
    BootpPacket packet = BootpPacket::blank();
    QByteArray datagram(400, '\x11');
    datagram[325] = '\x22';
    // Only the first 326 of the 400 bytes are copied, so byte 325 is the last one taken.
    packet.overwrite(datagram);
    EXPECT_EQ(packet.at(325), 0x22);
    // macText formats chaddr bytes 28 to 33 as lowercase pairs joined by colons.
    EXPECT_EQ(packet.macText(), QStringLiteral("11:11:11:11:11:11"));

    // A shorter datagram overwrites only its own length.
    packet.overwrite(QByteArray(243, '\x33'));
    EXPECT_EQ(packet.at(242), 0x33);
    EXPECT_EQ(packet.at(243), 0x11); // the rest of the former datagram stays
}

TEST(DhcpClient, ProductsAndSerialsFromTheMac)
{
    const struct
    {
        const char *mac;
        const char *product;
        std::uint32_t serial;
    } cases[] = {
        {"02564d580102", "VX188", 258}, {"02564d000000", "VX100", 0},  {"02564d10ffff", "VX116", 65535},
        {"02564d070005", "", 5},        {"02564dc80100", "", 256},     {"02564d800001", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        const BootpPacket packet = BootpPacket::oneOff(QByteArray::fromHex(c.mac));
        EXPECT_EQ(DhcpClient::productName(packet.product()), QString::fromLatin1(c.product));
        EXPECT_EQ(packet.serial(), c.serial);
    }
}

} // namespace
