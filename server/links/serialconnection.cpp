#include "serialconnection.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTimer>

#include <limits>
#include <utility>

namespace {

const QString BaudRateRefusedText = QStringLiteral("Failed to set baud rate on port");
const QString NoBaudResponseText = QStringLiteral("No response from controller after setting baud rate");
const QString BadBaudResponseText = QStringLiteral("Bad response from controller after setting baud rate");
const QString MessagesOnlyText = QStringLiteral("Only messages are supported on serial connections!");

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
    if (!port->open(QIODevice::ReadWrite))
        failure = port->errorString();
    if (!port->setBaudRate(BaudRate) && failure.isNull())
        failure = port->errorString();
    if (!port->setFlowControl(QSerialPort::HardwareControl) && failure.isNull())
        failure = port->errorString();
    if (!failure.isNull())
        setLastError(failure);

    watchTimer->setInterval(WatchMs);
    QObject::connect(watchTimer, &QTimer::timeout, this, [this] { watchPort(); });
    watchTimer->start();
    QObject::connect(port, &QSerialPort::readyRead, this, [this] { processIncoming(port->readAll()); });
    QObject::connect(port, &QSerialPort::aboutToClose, this, &Connection::disconnected);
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
    if (!port->open(QIODevice::ReadWrite))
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
    const qsizetype size = data.size();
    for (qsizetype offset = 0; offset < size; offset += ChunkSize) {
        // A negative time-out waits without limit, as it does for the other link kinds.
        const QDeadlineTimer deadline(timeoutMs);
        // Each chunk goes only while the controller holds clear-to-send active, so a controller that holds it off
        // stops the transfer within one chunk.
        while (!clearToSend()) {
            if (deadline.hasExpired())
                return false;
        }
        const qsizetype length = qMin(ChunkSize, size - offset);
        if (port->write(data.constData() + offset, length) != length)
            return false;
        while (port->bytesToWrite() > 0) {
            if (deadline.hasExpired() || !port->isOpen())
                return false;
            // A port that fails (a device that went away) passes nothing on any more: waiting on would not end.
            port->clearError();
            if (!port->waitForBytesWritten(timeoutMs) && port->error() != QSerialPort::NoError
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
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(port, &QSerialPort::readyRead, &loop, &QEventLoop::quit);
        // A negative time-out waits without limit, as it does for the other link kinds.
        if (timeoutMs >= 0)
            timer.start(timeoutMs);
        loop.exec();
        if (response.isEmpty() && timeoutMs >= 0 && !timer.isActive())
            return QByteArray();
    }
    return std::exchange(response, QByteArray());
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
    // The port keeps the new rate whether or not the controller follows it.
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
    for (const QSerialPortInfo &info : ports)
        list.append(portRecord(info.portName(), info.description(), info.manufacturer(), info.serialNumber()));
    return list;
}
