// The responder's handling of received datagrams: any sequence of datagrams, arriving on loopback (an interface
// with an IPv4 address, so that requests are recorded), must never crash it nor leave a pending request for a MAC
// outside the vendor prefix.
//
// Input: datagrams one after another, each as two bytes of length (big-endian) and that many bytes.
#include "dhcpserver.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QNetworkInterface>

#include <cstdint>
#include <cstdlib>

namespace {

class FuzzedServer : public DhcpServer
{
public:
    FuzzedServer() : DhcpServer(Network::None) {}
    using DhcpServer::handleDatagram;
};

int loopbackIndex = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_dhcp";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    loopbackIndex = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedServer server;
    const QString prefix = server.vendorMacPrefix();
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const std::size_t taken = std::min(length, size - at);
        QNetworkDatagram datagram(QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(taken)));
        datagram.setInterfaceIndex(uint(loopbackIndex));
        at += taken;
        server.handleDatagram(datagram);

        QString previous;
        for (const IpRequest &request : server.ipRequests()) {
            if (!request.mac.startsWith(prefix, Qt::CaseInsensitive) || request.mac.size() != 17
                || request.mac <= previous)
                std::abort();
            previous = request.mac;
        }
    }
    return 0;
}
