#include "dhcpserver.h"

#include "descriptorreserve.h"
#include "dhcpclient.h"
#include "sendarp.h"

#include <QDebug>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPromise>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QUdpSocket>

#include <arpa/inet.h>

#include <memory>
#include <utility>

namespace {

constexpr quint16 ServerPort = 67;
constexpr quint16 ClientPort = 68;
// How long the start-up probe listens for other DHCP servers.
constexpr int ProbeWindowMs = 1000;
// How long a pending request lives after its last DHCPDISCOVER.
constexpr int ExpiryMs = 6000;
constexpr int Vx188ExpiryMs = 61000;
// How long an assignment waits for a VX188's DHCPREQUEST, and then for the controller to take the address.
constexpr int RequestWaitMs = 100;
constexpr unsigned long TakeAddressSeconds = 1;
// How long the ARP check waits for its answer.
constexpr int ArpWaitMs = 100;
// The most datagrams a socket's readyRead takes: the rest waits in the socket for the next turn of the main
// thread's event loop, so that a host that floods port 67 or 68 cannot keep the loop (the calls that run in it,
// the stop) waiting for as long as it sends.
constexpr int DatagramBatch = 64;

QString prefixFromEnvironment()
{
    static const QRegularExpression form(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){2}$"));
    if (!qEnvironmentVariableIsSet(DhcpServer::VendorMacPrefixVariable))
        return QString::fromLatin1(DhcpServer::DefaultVendorMacPrefix);
    const QString value = qEnvironmentVariable(DhcpServer::VendorMacPrefixVariable);
    if (form.match(value).hasMatch())
        return value;
    qWarning() << "Ignoring vendor MAC prefix" << value << "(not three hexadecimal octets joined by ':'), using"
               << DhcpServer::DefaultVendorMacPrefix;
    return QString::fromLatin1(DhcpServer::DefaultVendorMacPrefix);
}

bool isIpv4(const QNetworkAddressEntry &entry)
{
    return entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
}

// The ARP request of arping, run on a pool thread. Its result is the answering MAC address, or empty.
void arpTask(QPromise<QByteArray> &promise, const QString &sourceIp, const QString &targetIp)
{
    in_addr source{};
    in_addr target{};
    QByteArray result;
    if (inet_pton(AF_INET, sourceIp.toLatin1().constData(), &source) == 1
        && inet_pton(AF_INET, targetIp.toLatin1().constData(), &target) == 1) {
        char mac[6];
        std::fill(std::begin(mac), std::end(mac), '\xFF');
        std::uint32_t length = sizeof mac;
        if (platform::SendARP(target.s_addr, source.s_addr, mac, &length, [&promise] { return promise.isCanceled(); })
            == platform::NO_ERROR)
            result = QByteArray(mac, sizeof mac).toHex('-');
    }
    promise.addResult(result);
}

} // namespace

DhcpServer::DhcpServer() : DhcpServer(Network::Bound)
{
}

DhcpServer::DhcpServer(Network network) : packet(BootpPacket::blank()), macPrefix(prefixFromEnvironment())
{
    if (network == Network::Bound) {
        bindSockets();
        sendProbes();
    }
}

DhcpServer::~DhcpServer() = default;

void DhcpServer::bindSockets()
{
    serverSocket = new QUdpSocket(this);
    connect(serverSocket, &QUdpSocket::readyRead, this, [this] {
        for (int taken = 0; taken < DatagramBatch && serverSocket->hasPendingDatagrams(); ++taken)
            processDatagram();
    });
    if (!serverSocket->bind(QHostAddress::AnyIPv4, ServerPort, QAbstractSocket::ShareAddress))
        qCritical() << "Couldn't bind to port 67!" << serverSocket->errorString();

    probeSocket = new QUdpSocket(this);
    if (!probeSocket->bind(QHostAddress::AnyIPv4, ClientPort, QAbstractSocket::DefaultForPlatform))
        qCritical() << "Couldn't bind to port 68!" << probeSocket->errorString();
    connect(probeSocket, &QUdpSocket::readyRead, this, [this, socket = probeSocket] { readProbeAnswers(socket); });
}

void DhcpServer::sendProbes()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (interface.type() != QNetworkInterface::Ethernet || !interface.flags().testFlag(QNetworkInterface::IsRunning))
            continue;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (!isIpv4(entry))
                continue;
            packet.makeProbe(QByteArray::fromHex(interface.hardwareAddress().toLatin1()));
            probeSocket->writeDatagram(packet.toByteArray(), entry.broadcast(), ServerPort);
        }
    }
    // Answers after the window are not seen: their networks stay served.
    QTimer::singleShot(ProbeWindowMs, this, [this] {
        if (probeSocket)
            std::exchange(probeSocket, nullptr)->deleteLater();
    });
}

void DhcpServer::readProbeAnswers(QUdpSocket *socket)
{
    for (int taken = 0; taken < DatagramBatch && socket->hasPendingDatagrams(); ++taken) {
        const QNetworkDatagram answer = socket->receiveDatagram();
        // Our own probes and replies come back to us; only other hosts' answers mark a network, once.
        if (!foreignServerInterfaces.contains(int(answer.interfaceIndex()))
            && !QNetworkInterface::allAddresses().contains(answer.senderAddress()))
            foreignServerInterfaces.append(int(answer.interfaceIndex()));
    }
}

void DhcpServer::processDatagram()
{
    handleDatagram(serverSocket->receiveDatagram());
}

void DhcpServer::handleDatagram(const QNetworkDatagram &datagram)
{
    if (foreignServerInterfaces.contains(int(datagram.interfaceIndex())))
        return;
    const QByteArray data = datagram.data();
    if (data.size() < BootpPacket::MinimumRequest)
        return;
    packet.overwrite(data);
    const QString mac = packet.macText();
    if (!mac.startsWith(macPrefix, Qt::CaseInsensitive))
        return;

    switch (packet.at(BootpPacket::MessageType)) {
    case BootpPacket::Discover:
        recordDiscover(datagram, mac);
        break;
    case BootpPacket::Request:
        if (DhcpClient *client = clients.value(mac)) {
            client->packet.setMessageType(BootpPacket::Ack);
            sendReply(client);
            dropClient(mac);
            emit ipRequestsChanged();
        }
        break;
    default:
        break;
    }
}

void DhcpServer::recordDiscover(const QNetworkDatagram &datagram, const QString &mac)
{
    DhcpClient *client = clients.value(mac);
    if (!client) {
        const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(int(datagram.interfaceIndex()));
        QNetworkAddressEntry entry;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &candidate : entries) {
            if (isIpv4(candidate))
                entry = candidate;
        }
        if (isIpv4(entry)) {
            client = new DhcpClient(this, interface, entry,
                                    BootpPacket::pendingRequest(packet, entry.ip().toIPv4Address()));
            client->timer.setSingleShot(true);
            clients.insert(mac, client);
            connect(&client->timer, &QTimer::timeout, this, [this, mac, client] {
                if (clients.value(mac) == client && dropClient(mac))
                    emit ipRequestsChanged();
            });
        }
        emit ipRequestsChanged();
        if (!client)
            return;
    }
    client->timer.start(packet.product() == DhcpClient::VX188 ? Vx188ExpiryMs : ExpiryMs);
}

bool DhcpServer::dropClient(const QString &mac)
{
    DhcpClient *client = clients.take(mac);
    if (!client)
        return false;
    // The client may be the sender of the signal being handled: it goes once that is over, and its timer can no
    // longer fire for a request that has ended.
    client->timer.stop();
    client->deleteLater();
    return true;
}

QList<IpRequest> DhcpServer::ipRequests() const
{
    QList<IpRequest> list;
    list.reserve(clients.size());
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        const DhcpClient *client = it.value();
        list.append(IpRequest{it.key(), DhcpClient::productName(client->packet.product()), client->packet.serial(),
                              client->networkInterface.humanReadableName(), client->addressEntry.ip().toString()});
    }
    return list;
}

void DhcpServer::sendReply(DhcpClient *client)
{
    if (client->packet.number(BootpPacket::Yiaddr) == 0)
        return;
    transmit(client->packet.reply(client->addressEntry.netmask().toIPv4Address()), client->addressEntry.broadcast());
}

void DhcpServer::transmit(const QByteArray &datagram, const QHostAddress &to)
{
    if (serverSocket)
        serverSocket->writeDatagram(datagram, to, ClientPort);
}

bool DhcpServer::assignIp(const QString &mac, const QString &ip)
{
    DhcpClient *client = clients.value(mac);
    std::unique_ptr<DhcpClient> oneOff;
    if (!client) {
        const QHostAddress address(ip);
        QNetworkInterface matchingInterface;
        QNetworkAddressEntry matchingEntry;
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &interface : interfaces) {
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                if (isIpv4(entry) && address.isInSubnet(entry.ip(), entry.prefixLength())) {
                    matchingInterface = interface;
                    matchingEntry = entry;
                }
            }
        }
        if (!isIpv4(matchingEntry))
            return false;
        oneOff = std::make_unique<DhcpClient>(this, matchingInterface, matchingEntry,
                                              BootpPacket::oneOff(QByteArray::fromHex(mac.toLatin1())));
        client = oneOff.get();
    }

    client->packet.setNumber(BootpPacket::Yiaddr, QHostAddress(ip).toIPv4Address());
    client->packet.setMessageType(BootpPacket::Offer);
    const QNetworkAddressEntry entry = client->addressEntry;
    const bool vx188 = client->packet.product() == DhcpClient::VX188;
    sendReply(client);

    if (vx188) {
        // The controller answers the offer with a DHCPREQUEST, which processDatagram acknowledges inside this wait
        // and which ends the pending request. The client may be gone after the wait: it is not touched again.
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &DhcpServer::ipRequestsChanged, &loop, [this, &loop, &mac] {
            if (!clients.contains(mac))
                loop.quit();
        });
        timer.start(RequestWaitMs);
        loop.exec();
        if (clients.contains(mac))
            return false;
        // Time for the controller to take the address before it is asked for it.
        QThread::sleep(TakeAddressSeconds);
    } else {
        dropClient(mac);
        emit ipRequestsChanged();
    }
    return !arping(entry.ip().toString(), ip).isEmpty();
}

QString DhcpServer::arping(const QString &sourceIp, const QString &targetIp)
{
    QFutureWatcher<QByteArray> watcher;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&watcher, &QFutureWatcher<QByteArray>::finished, &loop, &QEventLoop::quit);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto promise = std::make_shared<QPromise<QByteArray>>();
    watcher.setFuture(promise->future());
    // A thread the pool starts for the task makes the descriptor that wakes its event loop as it starts, which
    // would end the process if none were left: it starts from the descriptor reserve, as the server's own threads
    // do. While the reserve cannot be filled, no check starts, and none answers.
    const bool started = DescriptorReserve::instance().startInPool(
        *QThreadPool::globalInstance(), [promise, sourceIp, targetIp] {
            promise->start();
            if (!promise->isCanceled())
                arpTask(*promise, sourceIp, targetIp);
            promise->finish();
        });
    if (!started)
        return {};
    timer.start(ArpWaitMs);
    loop.exec();
    if (watcher.isFinished())
        return QString::fromLatin1(watcher.result());
    // The task stops waiting for its answer once cancelled; it must be over before its arguments go.
    watcher.cancel();
    watcher.waitForFinished();
    return {};
}
