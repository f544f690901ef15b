// Finding the controllers on the host's networks: one multicast request from every local IPv4 address, a short
// wait, then one record for every controller that answered.
#include "ethernetconnection.h"

#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QThread>
#include <QUdpSocket>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The request every controller answers: two control bytes, then two commands, each ended by a carriage return.
constexpr char RequestText[] = "\x12\x16;MG{Z10}_BN\rIHS=>-1\r";
constexpr qsizetype RequestSize = sizeof RequestText - 1;
static_assert(RequestSize == 22, "the discovery request is 22 bytes");

constexpr quint16 DiscoveryPort = 50000;
// How long the controllers get to answer; later answers are not read.
constexpr unsigned long AnswerWaitMs = 100;
// Every datagram takes at least this much of a socket's receive buffer (its own bookkeeping in the system comes on
// top of its bytes): a socket never holds more datagrams than its buffer size divided by this.
constexpr qint64 LeastDatagramCost = 256;

// Two discoveries at once would bind the same local addresses and port, and the system hands a unicast answer to
// only one of the sockets bound there: one call would get the answers to both requests (and reject them as
// malformed), the other none.
QMutex discoveryMutex;

// Where the answers of one request arrive: the socket that sent it and, for the first socket on a network
// interface that can broadcast, that interface's broadcast listener.
struct Listener
{
    std::unique_ptr<QUdpSocket> socket;
    std::unique_ptr<QUdpSocket> broadcasts;
};

// A socket bound to one local address does not receive broadcasts on this platform, and a controller may answer
// by broadcast. This socket hears the broadcasts to the discovery port
// that arrive on one interface, as the sockets bound to that interface's addresses would elsewhere. It joins no
// group and takes no multicast, and unicast answers still go to the socket bound to their destination address,
// which the system prefers over a socket bound to any address. Null when the system refuses it (binding to an
// interface needs privileges); broadcast answers on that interface then go unheard.
std::unique_ptr<QUdpSocket> broadcastListener(const QNetworkInterface &interface)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    const int on = 1;
    const int off = 0;
    const QByteArray name = interface.name().toLocal8Bit();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(DiscoveryPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Shares the port as the sockets bound with ShareAddress do (address reuse, not port reuse, which would
    // spread unicast datagrams over the sockets that share it).
    const bool ready = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
                       && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.constData(), socklen_t(name.size())) == 0
                       && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0
                       && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0
                       && ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0;
    auto socket = std::make_unique<QUdpSocket>();
    if (!ready || !socket->setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
        ::close(fd);
        return nullptr;
    }
    return socket;
}

// The answer of one controller: the datagrams of the first listener that heard from it, in arrival order, and
// which listener that was. A controller reached through several local addresses answers each request: the later
// listeners hold copies of the same answer, not more of it.
struct Answer
{
    std::size_t listener = 0;
    QList<QNetworkDatagram> datagrams;
};

// The record of one answer; none when the answer is not "model:serial:".
std::optional<AddressInfo> record(const QString &sender, const Answer &answer)
{
    QByteArray bytes;
    for (const QNetworkDatagram &datagram : answer.datagrams)
        bytes += datagram.data();
    const std::optional<EthernetConnection::DiscoveryAnswer> parsed = EthernetConnection::parseDiscoveryAnswer(bytes);
    if (!parsed)
        return std::nullopt;
    AddressInfo info;
    info.address = sender;
    info.model = parsed->model;
    info.serial = parsed->serial;

    // The adapter is the one the first datagram came in on, and the controller can be reached through it when it
    // answered one of that adapter's own addresses (not, say, a broadcast address).
    const QNetworkDatagram &first = answer.datagrams.first();
    const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(first.interfaceIndex());
    const QHostAddress destination = first.destinationAddress();
    info.adapterName = interface.humanReadableName();
    info.adapterAddress = destination.toString();
    const QList<QNetworkAddressEntry> entries = interface.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        if (entry.ip() == destination)
            info.reachable = true;
    }
    return info;
}

} // namespace

std::optional<EthernetConnection::DiscoveryAnswer> EthernetConnection::parseDiscoveryAnswer(const QByteArray &answer)
{
    const QString text = QString::fromUtf8(answer);
    if (text.count(u':') != 2)
        return std::nullopt;
    const QStringList parts = text.split(u':');
    DiscoveryAnswer parsed;
    parsed.model = parts.at(0).trimmed();
    // A serial number that is no plain decimal number, or does not fit in 32 bits, reads as 0. Only digits
    // count: Qt's number conversion would stop at a NUL character and take "493<NUL>V" for 493.
    const QString serialText = parts.at(1).trimmed();
    bool number = !serialText.isEmpty()
                  && std::all_of(serialText.cbegin(), serialText.cend(),
                                 [](QChar c) { return c >= u'0' && c <= u'9'; });
    const uint serial = number ? serialText.toUInt(&number, 10) : 0;
    parsed.serial = number ? serial : 0;
    return parsed;
}

QList<AddressInfo> EthernetConnection::discover()
{
    QMutexLocker lock(&discoveryMutex);

    const QByteArray request = QByteArray::fromRawData(RequestText, RequestSize);
    const QHostAddress group(QStringLiteral("239.255.19.56"));

    // The interface each local address belongs to, for its broadcast listener.
    QHash<QHostAddress, QNetworkInterface> interfaceOf;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (!interfaceOf.contains(entry.ip()))
                interfaceOf.insert(entry.ip(), interface);
        }
    }

    std::vector<Listener> listeners;
    QList<QHostAddress> bound;
    QList<int> listening; // interfaces that have their broadcast listener
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress &local : addresses) {
        // An address configured on two interfaces is still one local address: a second socket on it would take
        // the answers meant for the first.
        if (local.protocol() != QAbstractSocket::IPv4Protocol || bound.contains(local))
            continue;
        Listener listener;
        listener.socket = std::make_unique<QUdpSocket>();
        if (!listener.socket->bind(local, DiscoveryPort, QAbstractSocket::ShareAddress))
            continue;
        bound.append(local);
        const auto interface = interfaceOf.constFind(local);
        if (interface != interfaceOf.cend() && interface->flags().testFlag(QNetworkInterface::CanBroadcast)
            && !listening.contains(interface->index())) {
            listener.broadcasts = broadcastListener(*interface);
            if (listener.broadcasts)
                listening.append(interface->index());
        }
        // A lost request only means no answer from that network, which is what the listing then shows.
        listener.socket->writeDatagram(request, group, DiscoveryPort);
        listeners.push_back(std::move(listener));
    }

    QThread::msleep(AnswerWaitMs);

    // Ordered by the sender's address text: plain string order, so 10.0.0.10 comes before 10.0.0.9.
    QMap<QString, Answer> answers;
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        for (QUdpSocket *socket : {listeners[index].socket.get(), listeners[index].broadcasts.get()}) {
            if (!socket)
                continue;
            // No more than the socket could hold when the wait ended: whatever goes beyond that came later (and
            // later answers are not read), and a host that keeps sending to the discovery port would otherwise
            // keep the listing reading, and its memory growing, for as long as it sends.
            const qint64 room = qMax(socket->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toLongLong(),
                                     qint64(LeastDatagramCost));
            qint64 datagrams = room / LeastDatagramCost;
            qint64 bytes = room;
            while (datagrams > 0 && bytes > 0 && socket->hasPendingDatagrams()) {
                QNetworkDatagram datagram = socket->receiveDatagram();
                if (!datagram.isValid())
                    break;
                --datagrams;
                bytes -= datagram.data().size();
                const QString sender = datagram.senderAddress().toString();
                auto answer = answers.find(sender);
                if (answer == answers.end())
                    answer = answers.insert(sender, Answer{index, {}});
                if (answer->listener == index)
                    answer->datagrams.append(std::move(datagram));
            }
        }
    }

    QList<AddressInfo> list;
    for (auto answer = answers.cbegin(); answer != answers.cend(); ++answer) {
        if (const std::optional<AddressInfo> info = record(answer.key(), answer.value()))
            list.append(*info);
    }
    return list;
}
