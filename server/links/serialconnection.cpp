#include "serialconnection.h"

#include "pollpacing.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace {

const QString BaudRateRefusedText = QStringLiteral("Failed to set baud rate on port");
const QString NoBaudResponseText = QStringLiteral("No response from controller after setting baud rate");
const QString BadBaudResponseText = QStringLiteral("Bad response from controller after setting baud rate");
const QString MessagesOnlyText = QStringLiteral("Only messages are supported on serial connections!");

const QString ImageTooLargeText = QStringLiteral("Firmware image too large for the loader (16 MiB or more)");
const QString NoLoaderAnswerText = QStringLiteral("No answer from the firmware loader");
const QString UnexpectedDataText = QStringLiteral("Unexpected data from controller!");
const QString LineNotPassedOnText = QStringLiteral("Serial port did not pass the firmware on");

// Requests of the binary loader.
constexpr char OpenOpcode = char(0x80);
constexpr char LoadOpcode = char(0x01);
constexpr char FinishOpcodes[] = {char(0x81), char(0x82), char(0x83), char(0x84)};
// What the controller says once it is back from its loader.
const QByteArray LoaderDone("\r\n:");

// The text of a loader result code; null for the codes that report no failure.
QString loaderCodeText(qint16 code)
{
    switch (code) {
    case 1:
    case 0:
        return QString();
    case -1:
        return QStringLiteral("The requested data size is too big");
    case -2:
        return QStringLiteral("The firmware image is invalid");
    case -3:
        return QStringLiteral("No firmware image data has been loaded yet");
    case -4:
        return QStringLiteral("The requested write operation failed");
    case -5:
        return QStringLiteral("An unknown opcode was used");
    case -6:
        return QStringLiteral("The requested write operation was aborted because the flash is not erased");
    case -7:
        return QStringLiteral("The configured timeout period elapsed while waiting for the next byte in the current "
                              "field");
    default:
        return QStringLiteral("Loader returned unknown error");
    }
}

// How long a clear-to-send wait looks without pause: a controller that is only busy for a moment raises it again
// within this.
constexpr PollPacing::Duration ClearToSendSpin{100};

// Whether a device is a serial port: one of a serial driver of the system or a pseudo-terminal slave (a virtual
// serial port). The other terminals are no ports: the console, a virtual console, the pseudo-terminal master, and
// /dev/tty, the terminal of whoever opens it (the server's own). From /proc/tty/drivers: "name node major minors
// type", the minors a number or a range "first-last", the type "serial", "pty:slave", "system:console" and so on.
bool isSerialNumber(dev_t device)
{
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly))
        return false;
    // Read whole: the file tells no size, so it would seem to end before its first line.
    const QList<QByteArray> lines = drivers.readAll().split('\n');
    const unsigned int majorNumber = major(device);
    const unsigned int minorNumber = minor(device);
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4 || (fields.last() != "serial" && fields.last() != "pty:slave"))
            continue;
        bool ok = false;
        if (fields.at(fields.size() - 3).toUInt(&ok) != majorNumber || !ok)
            continue;
        const QList<QByteArray> range = fields.at(fields.size() - 2).split('-');
        bool firstOk = false, lastOk = false;
        const unsigned int first = range.at(0).toUInt(&firstOk);
        const unsigned int last = range.size() > 1 ? range.at(1).toUInt(&lastOk) : first;
        if (firstOk && (range.size() == 1 || lastOk) && minorNumber >= first && minorNumber <= last)
            return true;
    }
    return false;
}

// Whether a device is a terminal of the server's own: its controlling terminal, or one open on its standard input,
// output or error, whatever name leads to it (a link, a device node of its own). Opened as a port, it would be put
// at the port's speed, in raw mode and under hardware flow control beneath whoever works at it. Looked up at each
// use: the server loses its controlling terminal when the session that started it ends. Never found by opening
// /dev/tty, which would make a terminal the controlling one of a server that has none. When the server's own
// status cannot be read, every device counts as its terminal.
bool isOwnTerminal(dev_t device)
{
    // The controlling terminal's number is the seventh field of /proc/self/stat, 0 for none. The command name
    // before it is in parentheses and may hold anything, spaces and parentheses too: fields count from the last
    // ')'. The number holds the major in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31.
    QFile status(QStringLiteral("/proc/self/stat"));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = status.readAll();
    const qsizetype nameEnd = text.lastIndexOf(')');
    const QList<QByteArray> fields = text.mid(nameEnd + 1).simplified().split(' ');
    bool ok = false;
    const quint32 number = nameEnd < 0 || fields.size() < 5 ? 0 : quint32(fields.at(4).toInt(&ok));
    if (!ok)
        return true;
    if (number != 0 && makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00)) == device)
        return true;
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat held;
        if (::fstat(descriptor, &held) == 0 && S_ISCHR(held.st_mode) && held.st_rdev == device)
            return true;
    }
    return false;
}

// Manufacturer texts of the maker's serial adapters; the second is that of one model.
const QString MakerText = QStringLiteral("Velmora");
const QString MotionControlText = QStringLiteral("Velmora Motion Control");
const QString MotionControlModel = QStringLiteral("VXS-200");

} // namespace

SerialConnection::SerialConnection(QObject *parent, const QString &address)
    : SerializedConnection(parent, address), port(new QSerialPort(address, parent)), watchTimer(new QTimer(this))
{
    // The speed and flow control are set also when the port does not open now: the port keeps them and applies
    // them when the port watch or a connection test opens it later, so the link never talks at the port's
    // default speed. The first failure's text is kept.
    QString failure;
    openPort(&failure);
    if (!port->setBaudRate(BaudRate) && failure.isNull())
        failure = port->errorString();
    if (!port->setFlowControl(QSerialPort::HardwareControl) && failure.isNull())
        failure = port->errorString();
    if (!failure.isNull())
        setLastError(failure);

    watchTimer->setInterval(WatchMs);
    // The watch's connection test talks to the controller: it takes its turn among the link's operations.
    QObject::connect(watchTimer, &QTimer::timeout, this, [this] {
        if (watchQueued)
            return;
        watchQueued = true;
        runOwnWork([this] {
            watchQueued = false;
            watchPort();
        });
    });
    watchTimer->start();
    QObject::connect(port, &QSerialPort::readyRead, this, [this] { processIncoming(port->readAll()); });
    QObject::connect(port, &QSerialPort::aboutToClose, this, &Connection::disconnected);
    // A port whose device has gone (unplugged, the other end of a pseudo-terminal closed) fails every read, and
    // its notifications would keep coming without end: it is closed, as the port watch closes a port whose
    // controller went away. Queued: the port is in the middle of its notification.
    QObject::connect(port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
            QMetaObject::invokeMethod(this, [this] { closeFailedPort(); }, Qt::QueuedConnection);
    });
}

SerialConnection::~SerialConnection()
{
    // The port belongs to the link's parent; closed here, it can be opened again by the next link at once.
    if (port->isOpen())
        port->close();
}

Connection::Type SerialConnection::type() const
{
    return Serial;
}

bool SerialConnection::clearToSend()
{
    return (port->pinoutSignals() & QSerialPort::ClearToSendSignal) != 0;
}

bool SerialConnection::mayOpen(const QString &name, dev_t *device)
{
    // Nothing that could lead elsewhere: no control character (a NUL would cut the name short), no "." or "..".
    if (name.isEmpty())
        return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return false;
    const QStringList parts = name.split(u'/');
    for (const QString &part : parts)
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    // Where the port opens it: a name that is no absolute path lives in /dev.
    const QString location = name.startsWith(u'/') ? name : QStringLiteral("/dev/") + name;
    struct stat status;
    if (::stat(QFile::encodeName(location).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    *device = status.st_rdev;
    return isSerialNumber(status.st_rdev) && !isOwnTerminal(status.st_rdev);
}

bool SerialConnection::openPort(QString *failure)
{
    // Clients name the port: whatever else they name is neither opened nor locked. It is refused as a port that
    // does not exist, which tells nobody what else is there.
    dev_t device = 0;
    if (!mayOpen(address, &device)) {
        *failure = qt_error_string(ENOENT);
        return false;
    }
    if (!port->open(QIODevice::ReadWrite)) {
        *failure = port->errorString();
        return false;
    }
    // What was opened is what was looked at, not something put in its place meanwhile.
    struct stat status;
    if (::fstat(int(port->handle()), &status) != 0 || status.st_rdev != device || !::isatty(int(port->handle()))) {
        port->close();
        *failure = qt_error_string(ENOENT);
        return false;
    }
    return true;
}

void SerialConnection::closeFailedPort()
{
    if (!port->isOpen())
        return;
    port->close();
    watchTimer->stop();
}

bool SerialConnection::deviceGone(PollPacing::Duration pause)
{
    // The pause is spent in a poll that asks for nothing but the device's hang-up or failure.
    pollfd look{int(port->handle()), 0, 0};
    const timespec time{time_t(pause.count() / 1000000), long(pause.count() % 1000000) * 1000};
    return ::ppoll(&look, 1, &time, nullptr) > 0 && (look.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialConnection::watchPort()
{
    // The watch can come due again while its own probe waits for the controller: that round is skipped.
    if (watching)
        return;
    watching = true;
    if (isConnected() && !clearToSend()) {
        // The controller went away. Closing tells the listeners (the port's aboutToClose is the link's
        // disconnected); the next connection test opens the port again.
        port->close();
        watchTimer->stop();
    }
    watching = false;
}

bool SerialConnection::isConnected()
{
    if (port->isOpen())
        return true;
    QString failure;
    if (!openPort(&failure))
        return false;
    // The port is open again; it stays open even when the controller does not answer, so the next test answers
    // true at once.
    if (command(QByteArray(), "\r", clampTimeout(connectTimeout)).isNull())
        return false;
    watchTimer->start(WatchMs);
    return true;
}

bool SerialConnection::write(const QByteArray &data, int timeoutMs)
{
    if (!isConnected())
        return false;
    // A negative time-out, whatever its value, waits without limit, as it does for the other link kinds: for as
    // long as the port is open and its device there.
    timeoutMs = waitLimit(timeoutMs);
    const qsizetype size = data.size();
    for (qsizetype offset = 0; offset < size; offset += ChunkSize) {
        const QDeadlineTimer deadline(timeoutMs);
        // Each chunk goes only while the controller holds clear-to-send active, so a controller that holds it off
        // stops the transfer within one chunk.
        port->clearError();
        PollPacing pacing(ClearToSendSpin);
        while (!clearToSend()) {
            if (deadline.hasExpired() || !port->isOpen() || callerLeft())
                return false;
            const QSerialPort::SerialPortError error = port->error();
            if (error == QSerialPort::ResourceError || error == QSerialPort::DeviceNotFoundError) {
                closeFailedPort();
                return false;
            }
            const PollPacing::Duration pause = pacing.next();
            if (pause > PollPacing::Duration::zero())
                waitBegins();
            const auto left = std::max(
                PollPacing::Duration::zero(),
                std::chrono::duration_cast<PollPacing::Duration>(deadline.remainingTimeAsDuration()));
            if (pause > PollPacing::Duration::zero() && deviceGone(timeoutMs < 0 ? pause : std::min(pause, left))) {
                closeFailedPort();
                return false;
            }
        }
        const qsizetype length = qMin(ChunkSize, size - offset);
        if (port->write(data.constData() + offset, length) != length)
            return false;
        while (port->bytesToWrite() > 0) {
            if (deadline.hasExpired() || !port->isOpen() || callerLeft())
                return false;
            // A port that fails (a device that went away) passes nothing on any more: waiting on would not end.
            waitBegins();
            port->clearError();
            if (!port->waitForBytesWritten(waitSlice(timeoutMs)) && port->error() != QSerialPort::NoError
                && port->error() != QSerialPort::TimeoutError)
                return false;
        }
        if (size > ChunkSize)
            emit progress(size_t(offset), size_t(size));
    }
    return true;
}

QByteArray SerialConnection::read(int timeoutMs)
{
    // The port's readyRead runs the split into replies and messages before it ends this wait (that connection was
    // made first), so by then the reply bytes are in the buffer. A block of nothing but unsolicited bytes leaves
    // the buffer empty, and the wait starts again in full.
    while (response.isEmpty()) {
        // A closed port brings nothing more; one whose device fails is closed. A client that has gone waits for
        // nothing more.
        if (!port->isOpen() || callerLeft())
            return QByteArray();
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(port, &QSerialPort::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(port, &QSerialPort::aboutToClose, &loop, &QEventLoop::quit);
        // A negative time-out waits without limit, as it does for the other link kinds: for as long as the port is
        // open, and its client is there.
        if (timeoutMs >= 0)
            timer.start(timeoutMs);
        QTimer look;
        if (callerMayLeave()) {
            QObject::connect(&look, &QTimer::timeout, &loop, [this, &loop] {
                if (callerLeft())
                    loop.quit();
            });
            look.start(CallerCheckMs);
        }
        loop.exec();
        if (response.isEmpty() && (!port->isOpen() || (timeoutMs >= 0 && !timer.isActive()) || callerLeft()))
            return QByteArray();
    }
    return std::exchange(response, QByteArray());
}

QByteArray SerialConnection::takeWaitingReplies(bool askDevice)
{
    if (port->isOpen()) {
        // The port hands what it takes in to the split at once; whatever it still holds goes there first.
        if (port->bytesAvailable() > 0)
            processIncoming(port->readAll());
        // What the system holds for the port and the port has not taken in yet: a look costs a call to the
        // system. Each block taken in is split as ever (the port's readyRead), messages going out as messages.
        if (askDevice)
            while (port->waitForReadyRead(0)) {
            }
    }
    return SerializedConnection::takeWaitingReplies(askDevice);
}

bool SerialConnection::isAtLoaderPrompt()
{
    // Straight to the port: a controller at its loader prompt may hold clear-to-send off. A closed port has no
    // controller behind it that could answer.
    if (!port->isOpen())
        return false;
    port->write("\r", 1);
    const QByteArray reply = read(LoaderPromptMs);
    return !reply.isEmpty() && reply.back() == '>';
}

bool SerialConnection::setBaudRate(qulonglong baudRate)
{
    // The port takes the rate as a signed 32-bit number: the low 32 bits of what the client asked for.
    if (!port->setBaudRate(qint32(quint32(baudRate)))) {
        setLastError(BaudRateRefusedText);
        return false;
    }
    // The port keeps the new rate whether or not the controller follows it. A reply still owed is put behind the
    // probe at the new rate (the call brings its link into step here, not before: at a rate the controller does
    // not follow, nothing could be brought into step, and the rate could never be set back).
    if (!bringIntoStep(BaudProbeMs)) {
        setLastError(NoBaudResponseText);
        return false;
    }
    const QByteArray reply = command(QByteArray(), "\r", BaudProbeMs);
    if (reply.isNull()) {
        setLastError(NoBaudResponseText);
        return false;
    }
    if (endsWithPrompt(reply))
        return true;
    setLastError(BadBaudResponseText);
    return false;
}

bool SerialConnection::subscribe(UnsolicitedType types)
{
    // Interrupt status bytes and data records do not come unasked over a serial line.
    if (hasType(types, UnsolicitedType::Interrupt) || hasType(types, UnsolicitedType::DataRecord)) {
        setLastError(MessagesOnlyText);
        return false;
    }
    // Messages marked by bit 7, sent to this port or away from it.
    command("CW1", "\r", SubscribeMs);
    return !command(types == UnsolicitedType::None ? "CFA" : "CFS", "\r", SubscribeMs).isNull();
}

bool SerialConnection::downloadFirmware(const QByteArray &firmware, bool enhanced)
{
    if (enhanced)
        return downloadBinaryFirmware(firmware);
    if (firmware.startsWith(':'))
        return downloadHexFirmware(firmware);
    return downloadLines(firmware);
}

bool SerialConnection::passOn(const QByteArray &bytes)
{
    if (port->write(bytes) != bytes.size())
        return false;
    // Each wait ends when the port passed some of the bytes on; a wait in which nothing left ends the line. What
    // it still holds of the line then is dropped, so that it does not reach the controller later as garbage.
    while (port->bytesToWrite() > 0) {
        const qint64 before = port->bytesToWrite();
        port->waitForBytesWritten(lineWaitMs);
        if (port->bytesToWrite() >= before) {
            port->clear(QSerialPort::Output);
            return false;
        }
    }
    return true;
}

bool SerialConnection::downloadLines(const QByteArray &firmware)
{
    // The line loader reads at two stop bits and must not be disturbed by the port watch's probes; both come
    // back however the transfer ends.
    watchTimer->stop();
    port->setStopBits(QSerialPort::TwoStop);
    const auto restore = qScopeGuard([this] {
        port->setStopBits(QSerialPort::OneStop);
        watchTimer->start(WatchMs);
    });

    prepareLink();
    command(firmwareGuard(), "\r", LineGuardMs);

    QList<QByteArray> lines = firmware.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    size_t sent = 0;
    for (const QByteArray &line : lines) {
        // A line the port does not take would otherwise go missing unnoticed, and the controller's prompt at the
        // end would report a download that never arrived.
        if (!passOn(line + '\n')) {
            setLastError(LineNotPassedOnText);
            return false;
        }
        sent += size_t(line.size()) + 1;
        emit progress(sent, size_t(firmware.size()));
    }

    // The loader's result, or at least a controller back at its prompt.
    if (!read(FinalReadMs).isEmpty())
        return true;
    return !command(QByteArray(), "\r", FinalReadMs).isNull();
}

void SerialConnection::setSpeeds(qint32 input, qint32 output)
{
    if (input == output) {
        port->setBaudRate(input);
    } else {
        port->setBaudRate(input, QSerialPort::Input);
        port->setBaudRate(output, QSerialPort::Output);
    }
}

qint16 SerialConnection::loaderRequest(const QByteArray &request, int timeoutMs)
{
    if (!request.isEmpty())
        write(request, timeoutMs);

    QByteArray reply;
    int silentReads = 0;
    while (reply.size() < 2) {
        const QByteArray chunk = read(timeoutMs);
        if (!chunk.isEmpty()) {
            reply += chunk;
            silentReads = 0;
        } else if (++silentReads >= LoaderPatienceReads) {
            setLastError(NoLoaderAnswerText);
            return NoLoaderAnswer;
        }
    }

    // Codes of two bytes each, most significant first; a last odd byte is the high byte of a code.
    qint16 code = 0;
    for (qsizetype i = 0; i < reply.size(); i += 2) {
        const quint8 high = quint8(reply.at(i));
        const quint8 low = i + 1 < reply.size() ? quint8(reply.at(i + 1)) : 0;
        code = qint16(quint16(high << 8 | low));
        const QString text = loaderCodeText(code);
        if (!text.isNull())
            setLastError(text);
    }
    return code;
}

bool SerialConnection::downloadBinaryFirmware(const QByteArray &image)
{
    // The size field holds 24 bits: such an image would be announced as a smaller one.
    if (image.size() >= LoaderImageLimit) {
        setLastError(ImageTooLargeText);
        return false;
    }

    prepareLink();
    write(firmwareGuard() + '\r', GuardWriteMs);
    QThread::msleep(GuardPauseMs);

    loaderMode = true;
    qint32 formerInput = 0;
    qint32 formerOutput = 0;
    bool atLoaderSpeed = false;
    // However the transfer ends, the link leaves loader mode (what the loader left in the buffer is no reply) and
    // the port returns to its former speed.
    const auto restore = qScopeGuard([&] {
        if (atLoaderSpeed)
            setSpeeds(formerInput, formerOutput);
        if (loaderMode) {
            loaderMode = false;
            response.clear();
        }
    });

    if (loaderRequest(QByteArray(1, OpenOpcode), LoaderRequestMs) < 0)
        return false;
    if (loaderRequest(QByteArray(1, LoadOpcode), LoaderRequestMs) < 0)
        return false;

    formerInput = port->baudRate(QSerialPort::Input);
    formerOutput = port->baudRate(QSerialPort::Output);
    port->setBaudRate(LoaderBaudRate);
    atLoaderSpeed = true;

    const quint32 size = quint32(image.size());
    const char sizeField[] = {char(size >> 16), char(size >> 8), char(size)};
    const QByteArray sizeBytes(sizeField, sizeof sizeField);
    if (loaderRequest(sizeBytes, LoaderRequestMs) < 0)
        return false;

    const size_t total = size_t(size) + 4;
    for (qsizetype sent = 0; sent < image.size();) {
        const qsizetype length = qMin(LoaderChunkSize, image.size() - sent);
        write(image.mid(sent, length), LoaderRequestMs);
        // The loader answers during the image only when something is wrong or it wants a pause.
        if (!response.isEmpty() && loaderRequest(QByteArray(), LoaderRequestMs) < 0)
            return false;
        sent += length;
        emit progress(size_t(sent), total);
    }

    // The loader answers 1 while it is still busy with the image.
    qint16 code = 0;
    do {
        code = loaderRequest(QByteArray(), LoaderRequestMs);
        if (code < 0)
            return false;
    } while (code == 1);

    setSpeeds(formerInput, formerOutput);
    atLoaderSpeed = false;

    for (const char opcode : FinishOpcodes) {
        if (loaderRequest(QByteArray(1, opcode), LoaderFinishMs) < 0)
            return false;
    }
    loaderMode = false;

    if (read(FinalReadMs) == LoaderDone)
        return true;
    setLastError(UnexpectedDataText);
    return false;
}

AddressInfo SerialConnection::portRecord(const QString &portName, const QString &description,
                                         const QString &manufacturer, const QString &serialNumber)
{
    AddressInfo info;
    info.address = portName;
    if (manufacturer == MakerText)
        info.model = description;
    else if (manufacturer == MotionControlText)
        info.model = MotionControlModel;
    bool ok = false;
    const qulonglong number = serialNumber.toULongLong(&ok, 10);
    info.serial = ok && number <= std::numeric_limits<quint32>::max() ? quint32(number) : 0;
    info.reachable = true;
    return info;
}

QList<AddressInfo> SerialConnection::availablePorts()
{
    QList<AddressInfo> list;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        // A serial port can be the server's own terminal (a serial console it was started from): no port to offer.
        struct stat status;
        if (::stat(QFile::encodeName(info.systemLocation()).constData(), &status) == 0 && S_ISCHR(status.st_mode)
            && isOwnTerminal(status.st_rdev))
            continue;
        list.append(portRecord(info.portName(), info.description(), info.manufacturer(), info.serialNumber()));
    }
    return list;
}
