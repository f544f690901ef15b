// How an address names its link kind. Runs in a network namespace with only loopback (see CMakeLists.txt), so
// host names resolve through the hosts file alone.
#include "connection.h"

#include "printers.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase
{
    const char *address;
    Connection::Type expected;
    const char *why;
};

TEST(AddressType, ClassifiesByTheFirstMatchingRule)
{
    const AddressCase cases[] = {
        {"COM7", Connection::Serial, "serial port name"},
        {"/dev/ttyUSB0", Connection::Serial, "serial device path"},
        {"com7", Connection::Unknown, "\"COM\" is compared case-exact and no host com7 resolves"},
        {"/dev/TTYS0", Connection::Unknown, "\"tty\" is compared case-exact"},
        {"drevonix2", Connection::Pci, "the PCI device name is compared in upper case"},
        {"DREVONIX1", Connection::Pci, "PCI card device"},
        {"CONTROLLER.EXAMPLE.COM", Connection::Serial, "an upper-case host name holding COM reads as a port"},
        {"COM3DREVONIX1", Connection::Serial, "the serial rule comes before the PCI rule"},
        {"ttyDREVONIX", Connection::Serial, "\"tty\" comes before the PCI rule"},
        {"192.168.1.10", Connection::Ethernet, "IPv4 address"},
        {"10.77.0.11", Connection::Ethernet, "IPv4 address"},
        {"localhost", Connection::Ethernet, "a host name that resolves"},
        {"::1", Connection::Ethernet, "an IPv6 address text resolves by lookup"},
        {"no-such-controller.invalid", Connection::Unknown, "a host name that does not resolve"},
        {"", Connection::Unknown, "empty address"},
    };
    for (const AddressCase &c : cases)
        EXPECT_EQ(Connection::addressType(QString::fromLatin1(c.address)), c.expected)
            << "address \"" << c.address << "\": " << c.why;
}

TEST(AddressType, CreateBuildsNoLinkForAnUnknownAddress)
{
    EXPECT_EQ(Connection::create(nullptr, QStringLiteral("no-such-controller.invalid")), nullptr);
}

TEST(AddressType, AControlCharacterNamesNothing)
{
    // Whatever else the address holds: a NUL would cut a file name short, and no name of any kind holds one.
    for (const QString &address : {QStringLiteral("ttyZ") + QChar(0), QStringLiteral("COM1") + QChar(0) + u'x',
                                   QStringLiteral("tty\x1b"), QStringLiteral("DREVONIX1\n"),
                                   QStringLiteral("127.0.0.1") + QChar(0x85), QStringLiteral("local\thost")}) {
        EXPECT_EQ(Connection::addressType(address), Connection::Unknown) << qPrintable(address.toUtf8().toHex());
        EXPECT_EQ(Connection::create(nullptr, address), nullptr);
    }
}

} // namespace
