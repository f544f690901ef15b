#include "ethernetconnection.h"

#include "socketcontrol.h"

#include <QTcpSocket>
#include <QUdpSocket>

namespace {

// A handle report line ends with the port of the connection on the host's side: "... TO IP ADDRESS a,b,c,d PORT
// 41234". Only that port counts, and only as a whole number: the line of port 41234 is not the line of port 4123,
// and a UDP handle whose own port on the controller happens to equal the number is another host's handle.
bool namesHostPort(const QByteArray &line, qint32 port)
{
    const qsizetype at = line.lastIndexOf("PORT ");
    if (at < 0)
        return false;
    bool ok = false;
    const qint64 number = line.mid(at + 5).trimmed().toLongLong(&ok);
    return ok && number == port;
}

} // namespace

EthernetConnection::EthernetConnection(QObject *parent, const QString &address)
    : Connection(parent, address), tcpSocket(new QTcpSocket(this)), udpSocket(new QUdpSocket(this))
{
    QObject::connect(udpSocket, &QUdpSocket::readyRead, udpSocket, [this] { processDatagrams(); },
                     Qt::DirectConnection);
    // A link whose connection failed still exists: it keeps the error text, reports itself not connected and
    // connects again at the next write.
    openConnection(clampTimeout(connectTimeout));
}

EthernetConnection::~EthernetConnection()
{
    subscribe(UnsolicitedType::None);
    udpSocket->deleteLater();
}

Connection::Type EthernetConnection::type() const
{
    return Ethernet;
}

bool EthernetConnection::openConnection(int timeoutMs)
{
    tcpSocket->connectToHost(address, CommandPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!tcpSocket->waitForConnected(timeoutMs)) {
        setLastError(QStringLiteral("Error opening connection: ") + tcpSocket->errorString());
        return false;
    }
    lastLocalPort = tcpSocket->localPort();
    tcpSocket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(ChunkSize));
    tcpSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return setKeepAlive(true, timeoutMs);
}

bool EthernetConnection::setKeepAlive(bool on, int timeMs)
{
    // The controller side takes the time as an unsigned 32-bit value; so does the interval's division.
    const quint32 time = quint32(timeMs);
    const platform::tcp_keepalive values{on ? 1u : 0u, time, time / 10};
    std::uint32_t returned = 0;
    const platform::SOCKET socket = tcpSocket->socketDescriptor();
    if (platform::WSAIoctl(socket, platform::SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                           nullptr, nullptr)
        != 0) {
        setLastError(QStringLiteral("Couldn't set TCP keepalive settings: Error %1").arg(platform::WSAGetLastError()));
        return false;
    }
    const std::uint32_t ackFrequency = 1;
    if (platform::WSAIoctl(socket, platform::SIO_TCP_SET_ACK_FREQUENCY, &ackFrequency, sizeof ackFrequency, nullptr,
                           0, &returned, nullptr, nullptr)
        != 0) {
        setLastError(QStringLiteral("Couldn't set ACK frequency: Error %1").arg(platform::WSAGetLastError()));
        return false;
    }
    keepAliveTime = time;
    return true;
}

bool EthernetConnection::setTimeout(qulonglong ms)
{
    // The result is not the caller's concern: a refused keep-alive leaves its text as the last error.
    if (ms != 0 && ms != qulonglong(keepAliveTime))
        setKeepAlive(true, int(ms));
    return Connection::setTimeout(ms);
}

bool EthernetConnection::isConnected()
{
    if (tcpSocket->state() != QAbstractSocket::ConnectedState)
        return false;
    return handle == 0 || udpSocket->state() == QAbstractSocket::ConnectedState;
}

void EthernetConnection::closeStaleHandles(qint32 oldPort)
{
    // The controller keeps the handle of a lost connection until the host closes it; its line in the handle
    // report still names the port that connection had on this side. A link that never had a connection has
    // no port 0 to look for.
    QByteArray report = command("TH", "\r", clampTimeout(commandTimeout));
    report.replace("\r\n", "\r");
    const QList<QByteArray> lines = report.split('\r');
    for (const QByteArray &line : lines) {
        if (oldPort != 0 && namesHostPort(line, oldPort) && line.size() > 2)
            command("IH" + QByteArray(1, line.at(2)) + "=>-2", "\r", clampTimeout(commandTimeout));
    }
}

bool EthernetConnection::write(const QByteArray &data, int)
{
    if (tcpSocket->state() == QAbstractSocket::UnconnectedState) {
        const qint32 oldPort = lastLocalPort;
        if (!openConnection(clampTimeout(connectTimeout))) {
            setLastError(QStringLiteral("Connection failed: ") + tcpSocket->errorString());
            return false;
        }
        if (subscribedTypes != UnsolicitedType::None && !isSubscribed(subscribedTypes)
            && !subscribe(subscribedTypes)) {
            setLastError(QStringLiteral("Couldn't resubscribe to unsolicited data"));
            return false;
        }
        closeStaleHandles(oldPort);
    }

    const qsizetype size = data.size();
    tcpSocket->write(data.constData(), qMin(size, ChunkSize));
    for (qsizetype offset = ChunkSize; offset < size; offset += ChunkSize) {
        emit progress(size_t(offset - tcpSocket->bytesToWrite()), size_t(size));
        // Each chunk leaves the socket before the next one goes in. A connection that fails meanwhile ends
        // the write: waiting on would never end.
        while (tcpSocket->bytesToWrite() > 0) {
            const bool written = tcpSocket->waitForBytesWritten(ChunkWaitMs);
            if (tcpSocket->state() != QAbstractSocket::ConnectedState
                || (!written && tcpSocket->error() != QAbstractSocket::SocketTimeoutError)) {
                setLastError(QStringLiteral("Write failed: ") + tcpSocket->errorString());
                return false;
            }
        }
        tcpSocket->write(data.constData() + offset, qMin(size - offset, ChunkSize));
    }
    // Pass the bytes on now rather than at the next wait or turn of the event loop.
    tcpSocket->flush();
    return true;
}

QByteArray EthernetConnection::read(int timeoutMs)
{
    // Bytes that came in while the link waited for something else (a write, the event loop) are already here;
    // waiting for more would leave them behind.
    if (tcpSocket->bytesAvailable() > 0 || tcpSocket->waitForReadyRead(timeoutMs))
        return tcpSocket->readAll();
    setLastError(QStringLiteral("Read failed: ") + tcpSocket->errorString());
    return QByteArray("");
}

void EthernetConnection::processDatagrams()
{
    // No controller handle is opened for the UDP socket yet, so no datagram arrives here.
}
