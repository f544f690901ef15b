#include "connection.h"

#include "ethernetconnection.h"
#include "pciconnection.h"
#include "serialconnection.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QRandomGenerator>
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

QByteArray Connection::clientCommand(const QByteArray &command, const QByteArray &terminator, int timeoutMs)
{
    clientCommandNext = true;
    QByteArray reply = this->command(command, terminator, timeoutMs);
    clientCommandNext = false;
    return reply;
}

QByteArray Connection::downloadCommand(const QByteArray &command, int timeoutMs)
{
    silenceAnswersNext = true;
    QByteArray reply = this->command(command, "\r", timeoutMs);
    silenceAnswersNext = false;
    return reply;
}

namespace {

// Where the reply to the command that brings a link into step ends in `bytes`: the token, line ends, the prompt.
// Its echo (from a controller that echoes commands) holds the token followed by the closing quote, and unsolicited
// text never reaches a reply. -1 while it has not come.
qsizetype stepReplyEnd(const QByteArray &bytes, const QByteArray &token)
{
    for (qsizetype at = bytes.indexOf(token); at >= 0; at = bytes.indexOf(token, at + 1)) {
        qsizetype end = at + token.size();
        while (end < bytes.size() && (bytes.at(end) == '\r' || bytes.at(end) == '\n'))
            ++end;
        if (end < bytes.size() && bytes.at(end) == ':')
            return end + 1;
    }
    return -1;
}

} // namespace

bool Connection::bringIntoStep(std::optional<int> timeoutMs, qint64 *droppedCount)
{
    // What already waits costs nothing to look at; while a reply is owed the device is asked too.
    QByteArray dropped = takeWaitingReplies(owedReplies > 0);
    bool inStep = true;
    if (owedReplies > 0) {
        const int limit = timeoutMs ? waitLimit(*timeoutMs) : clampTimeout(commandTimeout);
        // A token that no earlier command can have asked for: fresh each time, and unknown to the clients.
        const QByteArray token =
            QByteArrayLiteral("SYNC") +
            QByteArray::number(QRandomGenerator::system()->generate64() ^ ++stepTokens, 16).rightJustified(16, '0').toUpper();
        const QByteArray sent = "MG \"" + token + "\"\r";
        if (!write(sent, limit)) {
            setLastError(QStringLiteral("Failed to write!"));
            inStep = false;
        } else {
            waitBegins();
            const QDeadlineTimer deadline(limit < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limit));
            QByteArray collected;
            qsizetype end = -1;
            for (;;) {
                const QByteArray chunk = read(limit < 0 ? -1 : int(deadline.remainingTime()));
                collected += chunk;
                end = stepReplyEnd(collected, token);
                if (end >= 0 || chunk.isEmpty() || deadline.hasExpired())
                    break;
            }
            if (end >= 0) {
                // Replies come in the order of their commands: every one owed has come before this one, or never
                // will. Nothing follows it that a command asked for.
                owedReplies = 0;
                const qsizetype replyStart = collected.lastIndexOf(token, end - 1);
                collected.remove(replyStart, end - replyStart);
            } else {
                // The token's own reply is owed now as well.
                ++owedReplies;
                inStep = false;
                setLastError(QStringLiteral("No answer from controller to the command that resynchronises it after "
                                            "a late reply"));
                qWarning().noquote() << QStringLiteral("%1: no answer to the resynchronising command within %2 ms; "
                                                       "the call sends nothing")
                                            .arg(address)
                                            .arg(limit);
            }
            // A controller that echoes sends the command back first: no late reply.
            const qsizetype echo = collected.indexOf("MG \"" + token + "\"\r\n");
            if (echo >= 0)
                collected.remove(echo, sent.size() + 1);
            dropped += collected;
        }
    }
    if (droppedCount)
        *droppedCount = dropped.size();
    if (!dropped.isEmpty())
        qWarning().noquote() << QStringLiteral("%1: dropped %2 late reply %3 before the next command (a reply that "
                                               "came after its command had given up waiting)")
                                    .arg(address)
                                    .arg(dropped.size())
                                    .arg(dropped.size() == 1 ? QLatin1String("byte") : QLatin1String("bytes"));
    return inStep;
}

void Connection::leaveDownloadMode(const QByteArray &end, const char *what)
{
    // Written, not waited for: whatever the controller answers (its prompt after the download's end, or its
    // answer to a command it does not know when it had left that mode already) is owed, and dropped before the
    // next call that writes.
    if (!write(end, clampTimeout(commandTimeout)))
        return;
    ++owedReplies;
    qWarning().noquote() << QStringLiteral("%1: %2 download failed; sent its end to take the controller back to its "
                                           "commands")
                                .arg(address, QLatin1String(what));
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

void Connection::setCaller(std::function<bool()> gone)
{
    callerGone = std::move(gone);
    callerHasLeft = false;
}

Connection::WholeOperation::WholeOperation(Connection *link) : link(link)
{
    if (link)
        ++link->wholeOperations;
}

Connection::WholeOperation::~WholeOperation()
{
    if (link)
        --link->wholeOperations;
}

bool Connection::callerMayLeave() const
{
    return callerGone && wholeOperations == 0;
}

bool Connection::callerLeft()
{
    if (!callerMayLeave())
        return false;
    if (callerHasLeft)
        return true;
    if (!callerGone())
        return false;
    callerHasLeft = true;
    qInfo().noquote() << QStringLiteral("%1: the client has gone: the link no longer waits for the controller on "
                                        "its behalf (a reply that has not come is owed)")
                             .arg(address);
    return true;
}

int Connection::waitSlice(qint64 ms) const
{
    if (!callerMayLeave())
        return ms < 0 ? -1 : clampTimeout(ms);
    return ms < 0 ? CallerCheckMs : int(std::min<qint64>(ms, CallerCheckMs));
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
    // A command whose reply does not come in time owes it: it may still come. Only a download command's silence is
    // its answer (the controller takes it silently).
    const bool forClient = std::exchange(clientCommandNext, false);
    const bool silenceAnswers = std::exchange(silenceAnswersNext, false);
    // A command that writes nothing asks for no reply of its own: what it reads answers earlier commands.
    const QByteArray data = command + terminator;
    const bool asks = !data.isEmpty();
    if (!write(data, timeoutMs)) {
        setLastError(QStringLiteral("Failed to write!"));
        return QByteArray();
    }
    waitBegins();

    // Only the last byte collected so far decides: a prompt in the middle of a read is reply text.
    QByteArray reply("");
    while (!endsWithPrompt(reply)) {
        const QByteArray chunk = read(timeoutMs);
        if (chunk.isEmpty()) {
            // A download command's silence is its answer, unless its wait was cut short because its client left;
            // every other command that gave up owes its reply, whoever sent it.
            if (asks && (!silenceAnswers || callerLeft()))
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
    // A client's request of several commands (each '\r' ends one) gets the first reply, or more when they came
    // together: how many are still to come, nothing in the bytes tells (a prompt byte may be reply text).
    if (forClient && data.count('\r') > 1)
        ++owedReplies;
    return reply;
}

bool Connection::downloadProgram(const QByteArray &command, const QByteArray &program, const QByteArray &)
{
    if (program.contains('\\')) {
        setLastError(QStringLiteral("Backslash character encountered in program"));
        return false;
    }

    // The controller takes the download command silently; any answer means it did not enter download mode.
    const QByteArray probe = downloadCommand(command, DownloadProbeMs);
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
    if (!this->command(text, "\\", clampTimeout(commandTimeout)).isNull())
        return true;
    leaveDownloadMode("\\\r", "program");
    return false;
}

bool Connection::downloadArray(const QByteArray &name, const QByteArray &array, qulonglong start, qulonglong end)
{
    // One arg() call for all three: chained calls would take a "%" sequence inside the name for a place holder.
    const QString text = QStringLiteral("QD%1[],%2,%3")
                             .arg(QString::fromUtf8(name), QString::number(start),
                                  end == 0 ? QString() : QString::number(end));
    // The array download command is taken silently, like the program download command.
    if (!downloadCommand(text.toLocal8Bit(), DownloadProbeMs).isNull())
        return false;
    if (!command(array, "\r\\", clampTimeout(commandTimeout)).isNull())
        return true;
    leaveDownloadMode("\r\\\r", "array");
    return false;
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
