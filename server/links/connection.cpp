#include "connection.h"

#include "ethernetconnection.h"
#include "pciconnection.h"
#include "serialconnection.h"

#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Incomplete replies up to this size are quoted in the last error.
constexpr qsizetype MaxQuotedReply = 99;
// A download command is accepted when the controller stays silent this long.
constexpr int DownloadProbeMs = 50;

} // namespace

bool isPrompt(char byte)
{
    return byte == ':' || byte == '?' || byte == '>';
}

bool endsWithPrompt(const QByteArray &reply)
{
    return !reply.isEmpty() && isPrompt(reply.back());
}

int clampTimeout(qint64 ms)
{
    // Time-outs come from clients as unsigned 32-bit values; the socket waits take an int where a negative value
    // means "for ever". A huge time-out stays huge, it never turns into an endless wait.
    if (ms > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (ms < 0)
        return 0;
    return int(ms);
}

Connection::Connection(QObject *parent, const QString &address) : QObject(parent), address(address)
{
    registerMetaTypes();
}

Connection::~Connection()
{
    emit disconnected();
}

void Connection::registerMetaTypes()
{
    qRegisterMetaType<UnsolicitedType>("UnsolicitedType");
    qRegisterMetaType<Connection::Type>("Connection::Type");
    qRegisterMetaType<AddressInfo>("AddressInfo");
    qRegisterMetaType<QList<AddressInfo>>("QList<AddressInfo>");
}

QString Connection::lastErrorText() const
{
    QMutexLocker lock(&lastErrorMutex);
    return lastError;
}

void Connection::setLastError(const QString &text)
{
    QMutexLocker lock(&lastErrorMutex);
    lastError = text;
}

void Connection::repliesCame(const QByteArray &bytes)
{
    // Each prompt ends a reply: as many of the replies owed have come.
    const quint64 prompts = quint64(std::count_if(bytes.cbegin(), bytes.cend(), isPrompt));
    owedReplies -= std::min(owedReplies, prompts);
}

QByteArray Connection::clientCommand(const QByteArray &command, const QByteArray &terminator, int timeoutMs)
{
    clientCommandNext = true;
    QByteArray reply = this->command(command, terminator, timeoutMs);
    clientCommandNext = false;
    return reply;
}

qint64 Connection::dropLateReplies()
{
    const QByteArray dropped = takeWaitingReplies(owedReplies > 0);
    if (dropped.isEmpty())
        return 0;
    repliesCame(dropped);
    qWarning().noquote() << QStringLiteral("%1: dropped %2 late reply %3 before the next command (a reply that came "
                                           "after its command had given up waiting)")
                                .arg(address)
                                .arg(dropped.size())
                                .arg(dropped.size() == 1 ? QLatin1String("byte") : QLatin1String("bytes"));
    return dropped.size();
}

QByteArray Connection::takeWaitingReplies(bool)
{
    return QByteArray();
}

void Connection::runOwnWork(std::function<void()> work)
{
    if (queueOwnWork)
        queueOwnWork(std::move(work));
    else
        work();
}

void Connection::waitBegins()
{
    if (whileWaiting)
        std::exchange(whileWaiting, nullptr)();
}

bool Connection::isConnected()
{
    return false;
}

bool Connection::setBaudRate(qulonglong)
{
    return false;
}

QString Connection::errorString()
{
    const QString text = lastErrorText();
    return text.isNull() ? QStringLiteral("Unknown error") : text;
}

bool Connection::setTimeout(qulonglong ms)
{
    commandTimeout = qint64(ms);
    connectTimeout = qint64(ms);
    return true;
}

bool Connection::isAtLoaderPrompt()
{
    return false;
}

void Connection::prepareLink() {}

bool Connection::write(const QByteArray &, int)
{
    return false;
}

QByteArray Connection::read(int)
{
    return QByteArray();
}

QByteArray Connection::command(const QByteArray &command, const QByteArray &terminator, int timeoutMs)
{
    // Only a client's command owes its reply when that does not come in time: the link's own exchanges know what
    // their controller's silence means (a download command is taken silently), and the commands they send on the
    // way (the echo switched off) are theirs too.
    const bool forClient = std::exchange(clientCommandNext, false);
    // A command that writes nothing asks for no reply of its own: what it reads answers earlier commands.
    const bool asks = !command.isEmpty() || !terminator.isEmpty();
    if (!write(command + terminator, timeoutMs)) {
        setLastError(QStringLiteral("Failed to write!"));
        return QByteArray();
    }
    waitBegins();

    // Only the last byte collected so far decides: a prompt in the middle of a read is reply text.
    QByteArray reply("");
    while (!endsWithPrompt(reply)) {
        const QByteArray chunk = read(timeoutMs);
        if (chunk.isEmpty()) {
            if (forClient && asks)
                ++owedReplies;
            if (!reply.isEmpty()) {
                QString text = QStringLiteral("Received incomplete response");
                if (reply.size() <= MaxQuotedReply)
                    text += QStringLiteral(": ") + QString::fromUtf8(reply);
                setLastError(text);
            }
            return QByteArray();
        }
        reply += chunk;
    }
    // A command that wrote gets the replies in the controller's order: one owed before it, if any, first and its
    // own later, so the count stays. A read that wrote nothing has taken what was owed.
    if (!asks)
        repliesCame(reply);
    return reply;
}

bool Connection::downloadProgram(const QByteArray &command, const QByteArray &program, const QByteArray &)
{
    if (program.contains('\\')) {
        setLastError(QStringLiteral("Backslash character encountered in program"));
        return false;
    }

    // The controller takes the download command silently; any answer means it did not enter download mode.
    const QByteArray probe = this->command(command, "\r", DownloadProbeMs);
    if (!probe.isNull()) {
        if (probe == "?") {
            const QByteArray code = this->command("MG_TC{Z10}", "\r", clampTimeout(commandTimeout));
            const int number = code.isNull() ? 0 : code.left(code.indexOf(':')).trimmed().toInt();
            setLastError(QStringLiteral("Unable to download program: controller error %1").arg(number));
        }
        return false;
    }

    QByteArray text = program;
    text.replace("\r\n", "\r");
    text.replace('\n', '\r');
    if (text.isEmpty() || text.back() != '\r')
        text += '\r';
    return !this->command(text, "\\", clampTimeout(commandTimeout)).isNull();
}

bool Connection::downloadArray(const QByteArray &name, const QByteArray &array, qulonglong start, qulonglong end)
{
    // One arg() call for all three: chained calls would take a "%" sequence inside the name for a place holder.
    const QString text = QStringLiteral("QD%1[],%2,%3")
                             .arg(QString::fromUtf8(name), QString::number(start),
                                  end == 0 ? QString() : QString::number(end));
    // The array download command is taken silently, like the program download command.
    if (!command(text.toLocal8Bit(), "\r", DownloadProbeMs).isNull())
        return false;
    return !command(array, "\r\\", clampTimeout(commandTimeout)).isNull();
}

bool Connection::writeFirmware(const QByteArray &image)
{
    if (!command(image, "\r", clampTimeout(commandTimeout)).isNull())
        return true;
    return !command(QByteArray(), "\r", clampTimeout(commandTimeout)).isNull();
}

bool Connection::downloadFirmware(const QByteArray &firmware, bool)
{
    return writeFirmware(firmware);
}

bool Connection::downloadHexFirmware(const QByteArray &hex)
{
    const int timeout = clampTimeout(commandTimeout);
    // The controller stops its program and clears its firmware store; the replies tell nothing the download needs.
    command("RJ1", "\r", timeout);
    command("FUC", "\r", timeout);

    // Lines end in "\r\n", '\r' or '\n' (a file written on this platform); each counts as sent with its own end.
    const size_t total = size_t(hex.size());
    size_t sent = 0;
    qsizetype at = 0;
    while (at < hex.size()) {
        qsizetype end = at;
        while (end < hex.size() && hex.at(end) != '\r' && hex.at(end) != '\n')
            ++end;
        const QByteArray line = hex.mid(at, end - at);
        qsizetype next = end;
        if (next < hex.size())
            next += hex.mid(next, 2) == "\r\n" ? 2 : 1;
        at = next;
        if (line.isEmpty())
            continue;
        if (line.front() != ':') {
            // What came before is with the controller; it stays in its firmware update until the next download.
            setLastError(QStringLiteral("Firmware image holds a line that is not Intel HEX"));
            return false;
        }
        command("FUH" + line, "\r", timeout);
        sent += size_t(next - end + line.size());
        emit progress(sent, total);
    }

    command("RJ0", "\r", timeout);
    QThread::sleep(HexSettleSeconds);
    return true;
}

bool Connection::isSubscribed(UnsolicitedType)
{
    return false;
}

bool Connection::subscribe(UnsolicitedType)
{
    return false;
}

QString Connection::refusal()
{
    return QString();
}

Connection::Type Connection::addressType(const QString &address)
{
    // A control character (a NUL above all) has no place in any address, and must reach no device or lock file
    // name and no host lookup.
    for (const QChar c : address)
        if (c.category() == QChar::Other_Control)
            return Unknown;
    if (address.contains(QLatin1String("COM")))
        return Serial;
    if (address.contains(QLatin1String("tty")))
        return Serial;
    if (address.toUpper().contains(QLatin1String("DREVONIX")))
        return Pci;
    const QHostAddress host(address);
    if (host.protocol() == QAbstractSocket::IPv4Protocol)
        return Ethernet;
    if (QHostInfo::fromName(address).error() == QHostInfo::NoError)
        return Ethernet;
    return Unknown;
}

Connection *Connection::create(QObject *parent, const QString &address)
{
    switch (addressType(address)) {
    case Ethernet:
        return new EthernetConnection(parent, address);
    case Serial:
        return new SerialConnection(parent, address);
    case Pci:
        return new PciConnection(parent, address);
    case Unknown:
        break;
    }
    return nullptr;
}

QList<AddressInfo> Connection::availableAddresses()
{
    // Network controllers first, then serial ports and PCI card devices; nothing is sorted or merged.
    QList<AddressInfo> list = EthernetConnection::discover();
    list += SerialConnection::availablePorts();
    list += PciConnection::availableDevices();
    return list;
}
