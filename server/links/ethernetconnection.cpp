#include "ethernetconnection.h"

#include "socketcontrol.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <poll.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <optional>

namespace {

// Failure texts of the unsolicited-data channel.
const QString NoHandlesText = QStringLiteral("No handles available on controller!");
const QString BindFailedText = QStringLiteral("Error binding socket: ");
const QString OpenFailedText = QStringLiteral("Unable to open UDP handle on the controller");
// A handle report that does not have the shape the handle opening relies on.
const QString BadReportText = QStringLiteral("Unexpected handle report from controller");
const QString UdpConnectFailedText = QStringLiteral("Error connecting UDP socket: ");

// A number of a controller reply, truncated toward zero and kept as its low 32 bits: an address the controller
// prints as a signed number keeps its bits, whichever way the controller signs it.
std::optional<qint32> truncated32(const QByteArray &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || std::fabs(value) >= 9.0e18)
        return std::nullopt;
    return qint32(quint32(quint64(qint64(std::trunc(value)))));
}

// The handle query answers the handle's IP address, port and state, one number per line, then the prompt.
std::optional<std::array<qint32, 3>> handleQueryValues(const QByteArray &reply)
{
    if (!reply.endsWith(':'))
        return std::nullopt;
    const QList<QByteArray> parts = reply.chopped(1).simplified().split(' ');
    if (parts.size() != 3)
        return std::nullopt;
    std::array<qint32, 3> values{};
    for (int i = 0; i < 3; ++i) {
        const auto value = truncated32(parts.at(i));
        if (!value)
            return std::nullopt;
        values[i] = *value;
    }
    return values;
}

// The number a reply carries before its prompt, rounded to the nearest integer (halves away from zero).
std::optional<long> replyNumber(const QByteArray &reply)
{
    const qsizetype prompt = reply.indexOf(':');
    if (prompt < 0)
        return std::nullopt;
    bool ok = false;
    const double value = reply.left(prompt).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || std::fabs(value) >= 2147483648.0)
        return std::nullopt;
    return std::lround(value);
}

} // namespace

EthernetConnection::HandleOffer EthernetConnection::freeHandle(const QByteArray &report)
{
    const qsizetype available = report.indexOf("AVAILABLE");
    if (available < 0)
        return {};
    const char letter = available >= 2 ? report.at(available - 2) : 0;
    return {true, letter >= FirstHandle && letter <= LastHandle ? letter : char(0)};
}

QByteArray EthernetConnection::handleLine(const QByteArray &report, char letter)
{
    const QList<QByteArray> lines = report.split('\n');
    const qsizetype index = quint8(letter) - 64;
    return index > 0 && index < lines.size() ? lines.at(index) : QByteArray();
}

quint16 EthernetConnection::handlePort(const QByteArray &report, char letter)
{
    const QList<QByteArray> fields = handleLine(report, letter).split(' ');
    if (fields.size() < 4)
        return 0;
    bool ok = false;
    const uint port = fields.at(3).trimmed().toUInt(&ok);
    return ok && port <= 0xFFFF ? quint16(port) : 0;
}

bool EthernetConnection::namesHostPort(const QByteArray &line, qint32 port)
{
    // Only the port at the end of the line counts, and only as a whole number: the line of port 41234 is not
    // the line of port 4123, and a UDP handle whose own port on the controller happens to equal the number is
    // another host's handle.
    const qsizetype at = line.lastIndexOf("PORT ");
    if (at < 0)
        return false;
    bool ok = false;
    const qint64 number = line.mid(at + 5).trimmed().toLongLong(&ok);
    return ok && number == port;
}

QByteArray EthernetConnection::handlesOfHostPort(const QByteArray &report, qint32 port)
{
    QByteArray letters;
    QByteArray text = report;
    text.replace("\r\n", "\r");
    const QList<QByteArray> lines = text.split('\r');
    for (const QByteArray &line : lines) {
        if (line.size() > 2 && namesHostPort(line, port))
            letters.append(line.at(2));
    }
    return letters;
}

UnsolicitedType EthernetConnection::classifyDatagram(const QByteArray &datagram)
{
    // An interrupt packet: 0x01, 1 to 16 status bytes (the first with bit 7 set), and its own length. A data
    // record: bit 7 of its first byte set, at least 30 bytes, and its own length in bytes 2 (low) and 3 (high).
    // Anything else, the empty datagram included, is message text.
    const qsizetype n = datagram.size();
    const auto at = [&](qsizetype i) { return quint8(datagram.at(i)); };
    if (n >= 3 && n <= 18 && at(0) == 0x01 && (at(1) & 0x80) != 0 && at(n - 1) == n)
        return UnsolicitedType::Interrupt;
    if (n >= 30 && (at(0) & 0x80) != 0 && (at(2) | (at(3) << 8)) == n)
        return UnsolicitedType::DataRecord;
    return UnsolicitedType::Message;
}

QList<EthernetConnection::UnsolicitedItem> EthernetConnection::sortDatagrams(const QList<QByteArray> &datagrams)
{
    // Of the data records of one batch only the newest is of interest: it follows the messages and interrupts of
    // the same batch.
    QList<UnsolicitedItem> items;
    const QByteArray *newestRecord = nullptr;
    for (const QByteArray &datagram : datagrams) {
        switch (classifyDatagram(datagram)) {
        case UnsolicitedType::Interrupt:
            for (qsizetype i = 1; i + 1 < datagram.size(); ++i)
                items.append({UnsolicitedType::Interrupt, datagram.mid(i, 1)});
            break;
        case UnsolicitedType::DataRecord:
            newestRecord = &datagram;
            break;
        default:
            items.append({UnsolicitedType::Message, datagram});
            break;
        }
    }
    if (newestRecord)
        items.append({UnsolicitedType::DataRecord, *newestRecord});
    return items;
}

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
    const QByteArray report = command("TH", "\r", clampTimeout(commandTimeout));
    if (oldPort == 0)
        return;
    const QByteArray letters = handlesOfHostPort(report, oldPort);
    for (const char letter : letters) {
        // The UDP socket's port may happen to carry the old TCP port's number: its handle is no stale one.
        if (letter == handle && udpSocket->state() == QAbstractSocket::ConnectedState)
            continue;
        command("IH" + QByteArray(1, letter) + "=>-2", "\r", clampTimeout(commandTimeout));
    }
}

bool EthernetConnection::write(const QByteArray &data, int)
{
    if (tcpSocket->state() == QAbstractSocket::UnconnectedState) {
        ++reconnections;
        const qint32 oldPort = lastLocalPort;
        if (!openConnection(clampTimeout(connectTimeout))) {
            setLastError(QStringLiteral("Connection failed: ") + tcpSocket->errorString());
            return false;
        }
        // Replies owed on the lost connection went with it.
        owedReplies = 0;
        if (subscribedTypes != UnsolicitedType::None && !isSubscribed(subscribedTypes)
            && !subscribe(subscribedTypes)) {
            setLastError(QStringLiteral("Couldn't resubscribe to unsolicited data"));
            return false;
        }
        closeStaleHandles(oldPort);
    }

    const qsizetype size = data.size();
    writeChunk(data.constData(), qMin(size, ChunkSize));
    for (qsizetype offset = ChunkSize; offset < size; offset += ChunkSize) {
        emit progress(size_t(offset - tcpSocket->bytesToWrite()), size_t(size));
        // Each chunk leaves the socket before the next one goes in. A connection that fails meanwhile ends
        // the write: waiting on would never end. So does the client's leaving, as a time-out ends the writes of
        // the other link kinds.
        while (tcpSocket->bytesToWrite() > 0) {
            if (callerLeft()) {
                setLastError(QStringLiteral("Write failed: ") + tcpSocket->errorString());
                return false;
            }
            const bool written = tcpSocket->waitForBytesWritten(waitSlice(ChunkWaitMs));
            if (tcpSocket->state() != QAbstractSocket::ConnectedState
                || (!written && tcpSocket->error() != QAbstractSocket::SocketTimeoutError)) {
                setLastError(QStringLiteral("Write failed: ") + tcpSocket->errorString());
                return false;
            }
        }
        writeChunk(data.constData() + offset, qMin(size - offset, ChunkSize));
    }
    // Pass the bytes on now rather than at the next wait or turn of the event loop.
    tcpSocket->flush();
    return true;
}

void EthernetConnection::writeChunk(const char *data, qsizetype size)
{
    // Straight into the socket while Qt holds nothing back: Qt's own write switches its write notifier on and off
    // again, and each switch wakes this thread's event loop once more, for every command. What the socket does
    // not take at once, or cannot take at all, goes through Qt, which then waits for it or reports the failure.
    if (tcpSocket->state() == QAbstractSocket::ConnectedState && tcpSocket->bytesToWrite() == 0) {
        const long long sent = platform::sendNow(tcpSocket->socketDescriptor(), data, size);
        if (sent > 0) {
            data += sent;
            size -= qsizetype(sent);
        }
    }
    if (size > 0)
        tcpSocket->write(data, size);
}

QByteArray EthernetConnection::read(int timeoutMs)
{
    // Bytes that came in while the link waited for something else (a write, the event loop) are already here;
    // waiting for more would leave them behind.
    if (tcpSocket->bytesAvailable() > 0)
        return tcpSocket->readAll();
    // The thread does nothing else while it waits, so the wait takes in the unsolicited data as it comes, one
    // batch at a time as the event loop does: the controller may send tens of thousands of datagrams a second,
    // and whatever the socket cannot hold by the end of the wait is lost. A socket that reports data but yields
    // none (an error it held) is left to the event loop for the rest of this wait.
    const QDeadlineTimer deadline(waitLimit(timeoutMs));
    bool takeDatagrams = true;
    while (tcpSocket->state() == QAbstractSocket::ConnectedState && !callerLeft() && !deadline.hasExpired()) {
        const qint64 left = deadline.isForever() ? -1 : deadline.remainingTime();
        const int udp = int(udpSocket->socketDescriptor());
        const bool watchUdp = takeDatagrams && udp >= 0 && udpSocket->state() != QAbstractSocket::UnconnectedState;
        // Bytes that Qt still holds for the command channel go out while the wait lasts, as they would in Qt's
        // own wait.
        pollfd looks[2] = {
            {int(tcpSocket->socketDescriptor()), short(POLLIN | (tcpSocket->bytesToWrite() > 0 ? POLLOUT : 0)), 0},
            {udp, POLLIN, 0}};
        const int ready = ::poll(looks, watchUdp ? 2 : 1, waitSlice(left));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watchUdp && looks[1].revents != 0 && processDatagrams() == 0)
            takeDatagrams = false;
        if ((looks[0].revents & POLLOUT) != 0)
            tcpSocket->flush();
        if ((looks[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && tcpSocket->waitForReadyRead(0))
            return tcpSocket->readAll();
    }
    // The wait is over without reply bytes: its time ran out, its client has gone or the connection ended. A last
    // look, which also leaves the socket's reason (its time-out or the connection's end) in its error text.
    if (tcpSocket->bytesAvailable() > 0 || tcpSocket->waitForReadyRead(0))
        return tcpSocket->readAll();
    setLastError(QStringLiteral("Read failed: ") + tcpSocket->errorString());
    return QByteArray("");
}

QByteArray EthernetConnection::takeWaitingReplies(bool askDevice)
{
    // The command channel carries replies only. What the socket has taken in costs nothing to look at; what the
    // system still holds for it costs a call.
    QByteArray waiting;
    if (tcpSocket->bytesAvailable() > 0)
        waiting = tcpSocket->readAll();
    if (askDevice)
        while (tcpSocket->state() == QAbstractSocket::ConnectedState && tcpSocket->waitForReadyRead(0))
            waiting += tcpSocket->readAll();
    return waiting;
}

bool EthernetConnection::openUdpHandle()
{
    const int timeout = clampTimeout(commandTimeout);
    const bool wasConnected = udpSocket->state() == QAbstractSocket::ConnectedState;

    // Without a report (no connection, no answer) the command's own text tells why.
    const QByteArray report = command("TH", "\r", timeout);
    if (report.isNull())
        return false;

    // The controller still sends to the socket when its handle's line names the socket's port as the host side.
    // Only that line counts: the same number elsewhere (another host's port, a handle's own port on the
    // controller) says nothing about this socket.
    if (wasConnected && handle != 0 && namesHostPort(handleLine(report, handle), udpSocket->localPort()))
        return true;

    const HandleOffer offer = freeHandle(report);
    if (!offer.available) {
        setLastError(NoHandlesText);
        return false;
    }
    if (offer.letter == 0) {
        setLastError(BadReportText);
        return false;
    }

    // The controller sends to the address through which it is reached.
    bool isIPv4 = false;
    const QHostAddress hostAddress = tcpSocket->localAddress();
    hostAddress.toIPv4Address(&isIPv4);
    if (!isIPv4) {
        setLastError(OpenFailedText + QStringLiteral(": the controller is not reached over IPv4"));
        return false;
    }

    if (!wasConnected) {
        // A socket bound by an opening that failed starts again.
        if (udpSocket->state() != QAbstractSocket::UnconnectedState)
            udpSocket->abort();
        if (!bindUdp(hostAddress, 0)) {
            setLastError(BindFailedText + udpSocket->errorString());
            return false;
        }
    }

    handle = offer.letter;
    const QByteArray letter(1, handle);
    QByteArray host = QHostAddress(hostAddress.toIPv4Address()).toString().toLatin1();
    host.replace('.', ',');
    const QByteArray reply =
        command("IH" + letter + "=" + host + "<" + QByteArray::number(udpSocket->localPort()) + ">1", "\r", timeout);
    // A refusal ('?': the handle was taken meanwhile) opens nothing either.
    if (reply.isNull() || reply.endsWith('?')) {
        setLastError(OpenFailedText);
        return false;
    }

    const quint16 port = handlePort(command("TH", "\r", timeout), handle);
    if (port == 0) {
        // Without its port the handle is of no use: it is not left taken on the controller, and the link holds
        // no handle afterwards (an old one, if any, is gone too: the controller did not list it).
        command("IH" + letter + "=>-1", "\r", timeout);
        handle = 0;
        if (udpSocket->state() == QAbstractSocket::ConnectedState)
            udpSocket->abort();
        setLastError(BadReportText);
        return false;
    }

    if (wasConnected) {
        // The controller sends to the port named in the opening command: the socket keeps it across the
        // reconnection to the new handle.
        const QHostAddress localAddress = udpSocket->localAddress();
        const quint16 localPort = udpSocket->localPort();
        udpSocket->abort();
        if (!bindUdp(localAddress, localPort)) {
            setLastError(BindFailedText + udpSocket->errorString());
            return false;
        }
    }
    // The peer the command channel reached: the same controller, without another host lookup.
    udpSocket->connectToHost(tcpSocket->peerAddress(), port, QIODevice::ReadWrite);
    if (udpSocket->state() != QAbstractSocket::ConnectedState
        && !udpSocket->waitForConnected(clampTimeout(connectTimeout))) {
        setLastError(UdpConnectFailedText + udpSocket->errorString());
        return false;
    }
    // The first datagram shows the controller where the host listens.
    udpSocket->write("\n", 1);
    return true;
}

bool EthernetConnection::bindUdp(const QHostAddress &address, quint16 port)
{
    if (!udpSocket->bind(address, port))
        return false;
    // A controller may send tens of thousands of datagrams a second; whatever arrives while this thread is busy
    // elsewhere (a command, another thread on its processor) waits in the socket, and what does not fit there is
    // lost. The system may grant less than asked for.
    udpSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, UdpReceiveBufferSize);
    return true;
}

bool EthernetConnection::subscribe(UnsolicitedType types)
{
    const int timeout = clampTimeout(commandTimeout);
    if (types == UnsolicitedType::None && udpSocket->state() == QAbstractSocket::ConnectedState) {
        if (handle != 0)
            command("IH" + QByteArray(1, handle) + "=>-1", "\r", timeout);
        handle = 0;
        subscribedTypes = UnsolicitedType::None;
        udpSocket->disconnectFromHost();
        return true;
    }

    // A controller that routes more kinds than asked for also answers as subscribed to fewer: a new set of
    // kinds sends the routing again, so that the kinds no longer wanted are switched off.
    if ((types == subscribedTypes || handle == 0) && isSubscribed(types))
        return true;

    if (!openUdpHandle())
        return false;
    subscribedTypes = types;

    const QByteArray letter(1, handle);
    const QByteArray number = QByteArray::number(handle - 'A');
    // All three go out even when one is not answered.
    const bool messages =
        !command(hasType(types, UnsolicitedType::Message) ? "CF" + letter : QByteArray("CFS"), "\r", timeout).isNull();
    const bool interrupts =
        !command(hasType(types, UnsolicitedType::Interrupt) ? "EI,," + number : QByteArray("EI,,-1"), "\r", timeout)
             .isNull();
    const bool records =
        !command(hasType(types, UnsolicitedType::DataRecord) ? "DR," + number : QByteArray("DR0"), "\r", timeout)
             .isNull();
    return messages && interrupts && records;
}

bool EthernetConnection::isSubscribed(UnsolicitedType types)
{
    if (handle == 0)
        return types == UnsolicitedType::None;
    if (types == UnsolicitedType::None)
        return false;

    const int timeout = clampTimeout(commandTimeout);
    const QByteArray letter(1, handle);
    const auto values =
        handleQueryValues(command("MG_IH" + letter + " 0;MG_IH" + letter + " 1; MG_IH" + letter + " 2", "\r", timeout));
    if (!values)
        return false;
    const auto [address, port, state] = *values;
    if (state == 0 || quint32(address) != udpSocket->localAddress().toIPv4Address() || port != udpSocket->localPort())
        return false;

    bool result = true;
    if (hasType(types, UnsolicitedType::Message)) {
        const QByteArray route = command("CF?", "\r", timeout);
        result = !route.isEmpty() && route.at(0) == handle;
    }
    // Nothing tells where interrupts go: they are routed anew every time.
    if (hasType(types, UnsolicitedType::Interrupt))
        result = false;
    if (hasType(types, UnsolicitedType::DataRecord)) {
        // A reply without a number says nothing about the routing, also for handle 'A'.
        const auto route = replyNumber(command("MG_DR1", "\r", timeout));
        result = route && *route == handle - 'A' && result;
    }
    return result;
}

int EthernetConnection::processDatagrams()
{
    // One batch, not all the socket holds: a controller that sends faster than the link takes its datagrams off
    // would otherwise keep this loop going for as long as it sends, with nothing handed on and every job (a
    // client's command) waiting behind it, and the datagrams piling up here. Whatever is left stays in the
    // socket, whose read notification is still on (each read switches it on again): the event loop calls this
    // again on its next turn, after the jobs queued meanwhile.
    QList<QByteArray> datagrams;
    qint64 bytes = 0;
    while (datagrams.size() < DatagramBatchCount && bytes < DatagramBatchBytes && udpSocket->hasPendingDatagrams()) {
        const qint64 size = udpSocket->pendingDatagramSize();
        if (size < 0)
            break;
        QByteArray datagram(size, Qt::Uninitialized);
        const qint64 got = udpSocket->readDatagram(datagram.data(), size);
        if (got < 0)
            break; // an error the socket reported (an unreachable port); the next readyRead goes on
        datagram.truncate(got);
        bytes += got;
        datagrams.append(datagram);
    }
    if (datagrams.isEmpty()) {
        // Nothing was there: a wait for a reply took it before the event loop came to the socket's notification.
        // Qt then holds back every later notification until the next read: one read, which may still find a
        // datagram that came meanwhile, lets them through again.
        QByteArray datagram(MaxDatagramSize, Qt::Uninitialized);
        const qint64 got = udpSocket->readDatagram(datagram.data(), datagram.size());
        if (got >= 0) {
            datagram.truncate(got);
            datagrams.append(datagram);
        }
    }
    const QList<UnsolicitedItem> items = sortDatagrams(datagrams);
    for (const UnsolicitedItem &item : items) {
        switch (item.type) {
        case UnsolicitedType::Interrupt:
            emit interruptReceived(uint8_t(item.bytes.at(0)));
            break;
        case UnsolicitedType::DataRecord:
            emit dataRecordReceived(item.bytes);
            break;
        default:
            emit messageReceived(item.bytes);
            break;
        }
    }
    return int(datagrams.size());
}

bool EthernetConnection::downloadFirmware(const QByteArray &firmware, bool enhanced)
{
    // The loader does not answer keep-alive probes while it works: keep-alive stays off for the transfer.
    setKeepAlive(false, clampTimeout(commandTimeout));

    QByteArray guard(FirmwareGuard);
    if (enhanced)
        guard += EnhancedGuardSuffix;
    command(guard, "\r", FirmwareGuardMs);

    bool result = false;
    if (!enhanced) {
        result = writeFirmware(firmware);
    } else {
        // Line by line; the loader answers each line, and what it answers does not stop the transfer. But the
        // loader works on the connection that took the guard: once that is gone, so is the image, and the lines
        // left would only reach the command interpreter of a new connection, each waiting for an answer in vain.
        const quint64 connection = reconnections;
        const auto connected = [&] {
            return reconnections == connection && tcpSocket->state() == QAbstractSocket::ConnectedState;
        };
        // Without a connection even for the guard, that command's own failure says why.
        bool complete = connected();
        const QList<QByteArray> lines = firmware.split('\n');
        const size_t total = size_t(firmware.size());
        if (complete) {
            write(lines.first() + '\n', FirmwareLineMs);
            read(FirmwareLineMs);
            QThread::sleep(FirmwareFirstLineSleepSeconds);
        }
        size_t done = size_t(lines.first().size()) + 1;
        // An empty line ends the image: it and everything after it stay unsent.
        for (qsizetype i = 1; complete && i < lines.size() && !lines.at(i).isEmpty(); ++i) {
            if (!connected()) {
                setLastError(QStringLiteral("Connection lost during firmware download"));
                complete = false;
                break;
            }
            emit progress(done, total);
            write(lines.at(i) + '\n', FirmwareLineMs);
            done += size_t(lines.at(i).size()) + 1;
            read(FirmwareLineMs);
        }
        // The loader's result, or at least a controller back at its prompt (it may restart once it has the
        // whole image).
        if (complete) {
            const QByteArray answer = read(FirmwareLineMs);
            // Line answers that came late leave the loader's result, and its prompt, still to come.
            if (!answer.isEmpty() && !endsWithPrompt(answer))
                ++owedReplies;
            result = !answer.isEmpty() || !command(QByteArray(), "\r", FirmwareProbeMs).isNull();
        }
    }
    if (!result && tcpSocket->state() == QAbstractSocket::ConnectedState) {
        // The loader may still hold the controller, and would take every later command for firmware: it works on
        // the connection that took the guard, and ends with it. The next connection finds the controller at its
        // commands; it is made now, so that the link stays connected.
        qWarning().noquote() << QStringLiteral("%1: firmware download failed; closed the command connection to take "
                                               "the controller out of its loader")
                                    .arg(address);
        tcpSocket->abort();
        write(QByteArray(), clampTimeout(connectTimeout));
    }

    // A connection made later gets keep-alive as it opens; on a socket without one there is nothing to switch on,
    // and the failed attempt would hide why the transfer failed.
    if (tcpSocket->state() == QAbstractSocket::ConnectedState)
        setKeepAlive(true, clampTimeout(commandTimeout));
    return result;
}
