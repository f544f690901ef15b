#pragma once

#include "bootppacket.h"
#include "iprequest.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class DhcpClient;
class QHostAddress;
class QNetworkDatagram;
class QUdpSocket;

// The BOOTP/DHCP responder for the maker's controllers. It records the DHCPDISCOVERs of controllers whose MAC
// address begins with the vendor prefix as pending requests, offers an address only when asked to (assignIp),
// acknowledges the DHCPREQUEST that follows an offer, and leaves alone every network on which another DHCP server
// answered its start-up probe.
//
// Lives in the main thread with its sockets, clients and timers; other threads reach it by blocking queued calls.
class DhcpServer : public QObject
{
    Q_OBJECT

public:
    // Binds UDP ports 67 and 68 and probes every running Ethernet network for other DHCP servers for 1000 ms.
    DhcpServer();
    ~DhcpServer() override;

    // The vendor prefix of the MAC addresses served: "xx:xx:xx", from the environment variable
    // CORVANE_VENDOR_MAC_PREFIX when it holds one, otherwise DefaultVendorMacPrefix.
    static constexpr const char *VendorMacPrefixVariable = "CORVANE_VENDOR_MAC_PREFIX";
    static constexpr const char *DefaultVendorMacPrefix = "02:56:4d";
    QString vendorMacPrefix() const { return macPrefix; }

    // One record per pending request, in ascending order of the MAC text.
    QList<IpRequest> ipRequests() const;
    // Handles one datagram waiting on the port-67 socket.
    void processDatagram();
    // Broadcasts the reply that the client's packet describes, from port 67 to port 68 of the client's network;
    // sends nothing while the packet's yiaddr is 0.
    void sendReply(DhcpClient *client);
    // Offers `ip` to the controller `mac` (MAC text) and reports whether a device answers an ARP request at `ip`
    // afterwards. For a VX188 it waits up to 100 ms for the controller's DHCPREQUEST and 1 s more before the check.
    bool assignIp(const QString &mac, const QString &ip);
    // The MAC address (lowercase pairs joined by '-') that answered an ARP request for `targetIp` sent from
    // `sourceIp`, or an empty text when none answered within 100 ms.
    QString arping(const QString &sourceIp, const QString &targetIp);

signals:
    void ipRequestsChanged();

protected:
    // Without sockets: no port is bound and no probe is sent (for exercising the datagram handling alone).
    enum class Network { Bound, None };
    explicit DhcpServer(Network network);

    // The handling of one received datagram, whatever socket it came from.
    void handleDatagram(const QNetworkDatagram &datagram);
    // Puts one reply on the wire: from the port-67 socket, when there is one, to port 68 of `to`.
    virtual void transmit(const QByteArray &datagram, const QHostAddress &to);

    QUdpSocket *probeSocket = nullptr;
    QUdpSocket *serverSocket = nullptr;
    BootpPacket packet;
    QList<int> foreignServerInterfaces;
    QMap<QString, DhcpClient *> clients;
    QString macPrefix;

private:
    void bindSockets();
    void sendProbes();
    void readProbeAnswers(QUdpSocket *socket);
    void recordDiscover(const QNetworkDatagram &datagram, const QString &mac);
    // Takes the pending request of `mac` out of `clients` and has its client deleted; false when there was none.
    bool dropClient(const QString &mac);
};
