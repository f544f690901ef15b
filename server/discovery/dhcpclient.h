#pragma once

#include "bootppacket.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QObject>
#include <QTimer>

// One controller that the responder answers: a pending request (kept by the DhcpServer until it expires, is
// acknowledged or is dropped by an address assignment) or a one-off client of a single assignment.
class DhcpClient : public QObject
{
    Q_OBJECT

public:
    // The product of one of the maker's controllers: the fourth octet of its MAC address.
    enum ProductId {
        VX100 = 0,
        VX108 = 8,
        VX116 = 16,
        VX124 = 24,
        VX132 = 32,
        VX140 = 40,
        VX148 = 48,
        VX156 = 56,
        VX164 = 64,
        VX172 = 72,
        VX180 = 80,
        VX188 = 88,
    };
    Q_ENUM(ProductId)

    DhcpClient(QObject *parent, const QNetworkInterface &networkInterface, const QNetworkAddressEntry &addressEntry,
               const BootpPacket &packet);

    // The key name of the product whose value is `octet` taken as a signed byte; empty when there is none.
    static QString productName(std::uint8_t octet);

    // The interface on which the request arrived, and this host's IPv4 address entry there: its address is the
    // server identifier, its netmask goes into a VX188's replies and its broadcast address receives every reply.
    QNetworkInterface networkInterface;
    QNetworkAddressEntry addressEntry;
    // The reply being built.
    BootpPacket packet;
    // Expiry of a pending request.
    QTimer timer;
};
