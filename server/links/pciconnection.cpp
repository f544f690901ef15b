#include "pciconnection.h"

#include "deviceio.h"
#include "driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace {

const QString AlwaysEnabledText = QStringLiteral("Unsolicited data is always enabled on Pci controllers!");
const QString DeviceNamePrefix = QStringLiteral("DREVONIX");

// QueryDosDeviceW's buffer for the device's target name.
constexpr platform::DWORD TargetBufferUnits = 64;

} // namespace

PciConnection::PciConnection(QObject *parent, const QString &address)
    : SerializedConnection(parent, address), driver(new Driver(this, address, clampTimeout(connectTimeout)))
{
    connect(driver, &Driver::dataReceived, this, &SerializedConnection::processIncoming);
    connect(driver, &Driver::interruptReceived, this, &Connection::interruptReceived);
    connect(driver, &Driver::dataRecordReceived, this, &Connection::dataRecordReceived);
}

PciConnection::~PciConnection()
{
    // The card client goes first, while the link is whole: nothing it still hands over reaches a link that is
    // half destroyed.
    disconnect(driver, nullptr, this, nullptr);
    delete std::exchange(driver, nullptr);
}

Connection::Type PciConnection::type() const
{
    return Pci;
}

bool PciConnection::isConnected()
{
    return driver->isOpen();
}

QString PciConnection::refusal()
{
    return driver->refusal();
}

QString PciConnection::errorString()
{
    const QString text = lastErrorText();
    return text.isNull() ? driver->errorString() : text;
}

void PciConnection::takeDelivered()
{
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

QByteArray PciConnection::read(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    takeDelivered();
    // The card is polled at once for about the time a controller takes to answer, then with pauses; a pause ends
    // early when the listening thread hands over what it read.
    PollPacing pacing(Driver::AnswerSpin);
    while (response.isEmpty()) {
        // A negative time-out (a client's -1) waits without limit, as on the other links, for as long as the
        // device can still answer and the client is there.
        if (timeoutMs >= 0 ? timer.elapsed() > timeoutMs : !driver->isUsable())
            return QByteArray();
        if (callerLeft())
            return QByteArray();
        const quint64 seen = driver->deliveryCount();
        const QByteArray bytes = driver->readMessage();
        // Whatever the listening thread read before this read comes first.
        takeDelivered();
        if (!bytes.isEmpty()) {
            emit driver->dataReceived(bytes);
            continue;
        }
        PollPacing::Duration pause = pacing.next();
        if (pause > PollPacing::Duration::zero() && response.isEmpty()) {
            if (timeoutMs >= 0)
                pause = std::min(pause, std::chrono::duration_cast<PollPacing::Duration>(
                                            std::chrono::milliseconds(timeoutMs + 1) -
                                            std::chrono::nanoseconds(timer.nsecsElapsed())));
            driver->waitForDelivery(seen, std::max(pause, PollPacing::Duration::zero()));
        }
    }
    return std::exchange(response, QByteArray());
}

QByteArray PciConnection::takeWaitingReplies(bool askDevice)
{
    // What the listening thread handed over comes first, then what the card's read FIFO still holds (a look costs
    // a device call; a card that does not signal its replies leaves them there). Each block is split as ever.
    takeDelivered();
    while (askDevice) {
        const QByteArray bytes = driver->readMessage();
        takeDelivered();
        if (bytes.isEmpty())
            break;
        emit driver->dataReceived(bytes);
    }
    return SerializedConnection::takeWaitingReplies(askDevice);
}

bool PciConnection::write(const QByteArray &data, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    qsizetype written = 0;
    while (written < data.size()) {
        const QByteArray rest = QByteArray::fromRawData(data.constData() + written, data.size() - written);
        qint64 taken = driver->write(rest);
        // The time-out bounds each stretch in which the card takes nothing; a negative one none, for as long as
        // the device can still take bytes.
        // A card that takes nothing is asked again at once for a while, then with pauses.
        PollPacing pacing(Driver::AnswerSpin);
        while (taken == 0) {
            if (timeoutMs >= 0 ? timer.elapsed() >= timeoutMs : !driver->isUsable())
                return false;
            if (callerLeft())
                return false;
            const PollPacing::Duration pause = pacing.next();
            if (pause > PollPacing::Duration::zero()) {
                waitBegins();
                std::this_thread::sleep_for(pause);
            }
            taken = driver->write(rest);
        }
        timer.restart();
        written += qsizetype(taken);
        if (written < data.size() && data.size() > ProgressThreshold)
            emit progress(size_t(written), size_t(data.size()));
    }
    return true;
}

bool PciConnection::writeFirmware(const QByteArray &image)
{
    // Each step runs whatever the one before gave; only the final probe decides.
    prepareLink();
    command(firmwareGuard(), "\r", GuardMs);
    write(image, imageWriteMs);
    driver->initializeController(clampTimeout(connectTimeout));
    return !command(QByteArray(), "\r", probeMs).isNull();
}

bool PciConnection::isSubscribed(UnsolicitedType)
{
    return true;
}

bool PciConnection::subscribe(UnsolicitedType types)
{
    if (types == UnsolicitedType::None) {
        setLastError(AlwaysEnabledText);
        return false;
    }
    command("CW1", "\r", SubscribeMs);
    return true;
}

QList<AddressInfo> PciConnection::availableDevices()
{
    QList<AddressInfo> list;
    for (int d = 1; d <= ListedDevices; ++d) {
        const QString name = DeviceNamePrefix + QString::number(d);
        platform::WCHAR target[TargetBufferUnits];
        if (platform::QueryDosDeviceW(reinterpret_cast<platform::LPCWSTR>(name.utf16()), target, TargetBufferUnits) ==
            0)
            continue;
        AddressInfo info;
        info.address = name;
        info.reachable = true;
        list.append(info);
    }
    return list;
}
