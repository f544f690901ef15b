#pragma once

#include <QString>

#include <cstdint>

// One pending BOOTP/DHCP request of one of the maker's controllers, as reported to callers.
struct IpRequest
{
    QString mac;           // MAC text: six lowercase hexadecimal pairs joined by ':'
    QString product;       // the product named by the fourth MAC octet; empty when no product has that number
    std::uint32_t serial;  // the fifth and sixth MAC octets, big-endian
    QString interfaceName; // the interface on which the request arrived
    QString interfaceIp;   // this host's IPv4 address on that interface
};
