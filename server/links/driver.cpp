#include "driver.h"

#include "connection.h"
#include "descriptorreserve.h"
#include "drevonix/device.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace platform;

namespace {

const QString DevicePathPrefix = QStringLiteral("\\\\.\\");
const QString OpenFailedText = QStringLiteral("Couldn't open pci card: ");
const QString InitializeFailedText = QStringLiteral("Failed to initialize controller!");

// Said to the controller when the link goes: its answer brings the listening thread out of its wait.
const QByteArray FarewellCommand("CW,,1\r\r");

// Bytes of the stream that belong to no reply: the controller's unsolicited text has bit 7 set.
bool isUnsolicited(char byte)
{
    return (quint8(byte) & 0x80) != 0;
}

} // namespace

OverlappedRequest::OverlappedRequest(HANDLE device) : device(device), buffer(BufferSize, '\0')
{
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

OverlappedRequest::~OverlappedRequest()
{
    if (overlapped.hEvent)
        CloseHandle(overlapped.hEvent);
}

bool OverlappedRequest::complete(BOOL issued)
{
    if (issued)
        return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(device, &overlapped, &transferred, TRUE);
}

QByteArray OverlappedRequest::waitDataRecord(int timeoutMs)
{
    QMutexLocker lock(&mutex);
    const qint32 input = timeoutMs;
    if (!complete(DeviceIoControl(device, drevonix::IOCTL_WAIT_DATA_RECORD, &input, sizeof(input), buffer.data(),
                                  DWORD(buffer.size()), &transferred, &overlapped)))
        return QByteArray();
    return buffer.left(qsizetype(transferred));
}

QByteArray OverlappedRequest::read()
{
    QMutexLocker lock(&mutex);
    if (!complete(ReadFile(device, buffer.data(), DWORD(buffer.size()), &transferred, &overlapped)))
        return QByteArray();
    return buffer.left(qsizetype(transferred));
}

qint64 OverlappedRequest::write(const QByteArray &data, bool *ok)
{
    QMutexLocker lock(&mutex);
    const DWORD length = DWORD(std::min(data.size(), BufferSize));
    const bool done = complete(WriteFile(device, data.constData(), length, &transferred, &overlapped));
    if (ok)
        *ok = done;
    return done ? qint64(transferred) : 0;
}

uint8_t OverlappedRequest::waitStatusByte(int timeoutMs, bool *ok)
{
    QMutexLocker lock(&mutex);
    const qint32 input = timeoutMs;
    const bool done = complete(DeviceIoControl(device, drevonix::IOCTL_WAIT_STATUS_BYTE, &input, sizeof(input),
                                               buffer.data(), DWORD(buffer.size()), &transferred, &overlapped)) &&
                      transferred >= 1;
    if (ok)
        *ok = done;
    return done ? uint8_t(buffer.at(0)) : 0;
}

Driver::Driver(QObject *parent, const QString &name, int answerMs) : QThread(parent)
{
    const QString path = DevicePathPrefix + name;
    device = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        error = OpenFailedText + QString::number(GetLastError());
        return;
    }
    drainAndStart(answerMs);
}

Driver::~Driver()
{
    requestInterruption();
    {
        std::lock_guard lock(stopLock);
        stopping = true;
    }
    stopChanged.notify_all();
    if (!isOpen())
        return;
    write(FarewellCommand);
    quit();
    if (!wait(QDeadlineTimer(StopWaitMs))) {
        // The card said nothing: the loop still waits for a status byte. Cancel that wait, again when the loop
        // was just between two waits.
        for (int i = 0; i < CancelAttempts && !isFinished(); ++i) {
            CancelIoEx(device, nullptr);
            wait(QDeadlineTimer(CancelWaitMs));
        }
        if (!isFinished()) {
            // The device host does not answer at all: closing drops the connection, which fails every call
            // still pending, so the thread ends before it is destroyed.
            CloseHandle(device);
            device = INVALID_HANDLE_VALUE;
            wait();
        }
    }
    if (device != INVALID_HANDLE_VALUE)
        CloseHandle(device);
}

bool Driver::isOpen() const
{
    return device != INVALID_HANDLE_VALUE;
}

QString Driver::refusal() const
{
    return notListening;
}

bool Driver::isUsable() const
{
    return isOpen() && !lost;
}

void Driver::noteFailure()
{
    // A removed card's handle, a broken connection to the device host and a closed handle never work again.
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_DEVICE_NOT_CONNECTED || e == ERROR_INVALID_HANDLE)
        lost = true;
}

QString Driver::errorString()
{
    return error.isNull() ? QStringLiteral("Unknown error") : error;
}

qint64 Driver::write(const QByteArray &data)
{
    bool ok = false;
    const qint64 taken = OverlappedRequest(device).write(data, &ok);
    if (!ok)
        noteFailure();
    return taken;
}

QByteArray Driver::readFifo()
{
    QByteArray bytes = OverlappedRequest(device).read();
    if (bytes.isNull()) {
        noteFailure();
        return QByteArray("");
    }
    if (owedPrompts > 0) {
        // A late start-up answer: its reply bytes go, up to its prompt; messages among them stay.
        QByteArray kept;
        for (const char byte : std::as_const(bytes)) {
            if (owedPrompts == 0 || isUnsolicited(byte))
                kept += byte;
            else if (isPrompt(byte))
                --owedPrompts;
        }
        bytes = kept.isNull() ? QByteArray("") : kept;
    }
    return bytes;
}

QByteArray Driver::readMessage()
{
    QMutexLocker lock(&readMutex);
    return readFifo();
}

void Driver::drainAndStart(int answerMs)
{
    // What an earlier user of the card left: bytes in the read FIFO, status bytes and records in the driver's
    // queues. A status byte 0 among them does not end the draining; only a wait that finds nothing does.
    while (!readMessage().isEmpty()) {
    }
    for (bool ok = true; ok;)
        OverlappedRequest(device).waitStatusByte(0, &ok);
    // Card models without records refuse the record wait at once, which ends this loop just the same.
    while (!OverlappedRequest(device).waitDataRecord(0).isEmpty()) {
    }
    if (!initializeController(answerMs))
        error = InitializeFailedText;
    // The thread's event loop makes a descriptor as it starts: the reserve is let go for it. Without the thread no
    // interrupt, message or record would ever arrive, and nobody would see why: the link's opening is refused.
    if (!DescriptorReserve::instance().startThread(*this)) {
        qCritical() << "No thread to listen to the card";
        // The reserve is full when what failed was the thread itself.
        notListening = QString::fromLatin1(DescriptorReserve::instance().refill() ? Connection::NoThreadRefusal
                                                                                 : Connection::NoDescriptorsRefusal);
    }
}

bool Driver::initializeController(int answerMs)
{
    bool previous;
    {
        QMutexLocker lock(&signalMutex);
        previous = blockSignals(true);
        held.clear();
    }
    QMutexLocker reading(&readMutex);
    reading.unlock();
    bool answered = true;
    const char *const commands[] = {"", "CW,,1", "DU1"};
    for (const char *command : commands) {
        if (command != commands[0])
            reading.unlock();
        // A card still full (of a firmware image the controller is taking) takes the command as it finds room.
        answered = writeAll(QByteArray(command) + '\r', answerMs);
        if (!answered) {
            reading.relock();
            break;
        }
        answered = awaitAnswer(answerMs, reading);
        if (!answered) {
            // The answer is still owed: whenever it comes, it is taken out of the stream.
            ++owedPrompts;
            break;
        }
    }
    // Still under the read lock: what the listening thread reads from now on, it hands on.
    QMutexLocker lock(&signalMutex);
    held.clear();
    blockSignals(previous);
    return answered;
}

bool Driver::awaitAnswer(int answerMs, QMutexLocker<QMutex> &reading)
{
    const QDeadlineTimer deadline(answerMs);
    PollPacing pacing(AnswerSpin);
    bool replied = false;
    for (;;) {
        const quint64 seen = deliveryCount();
        reading.relock();
        // What the listening thread read came before what this read finds.
        const QByteArray bytes = takeHeld() + readFifo();
        for (const char byte : bytes) {
            if (isUnsolicited(byte))
                continue;
            // Reply bytes: the answer's text, then its prompt; whatever follows the prompt is no answer to this
            // command (and the controller sends none).
            if (isPrompt(byte)) {
                replied = true;
                break;
            }
        }
        if (replied || deadline.hasExpired())
            return replied;
        reading.unlock();
        const PollPacing::Duration pause = pacing.next();
        if (pause > PollPacing::Duration::zero()) {
            const auto left = std::chrono::duration_cast<PollPacing::Duration>(deadline.remainingTimeAsDuration());
            waitForDelivery(seen, std::max(PollPacing::Duration::zero(), std::min(pause, left)));
        }
    }
}

bool Driver::writeAll(const QByteArray &data, int ms)
{
    const QDeadlineTimer deadline(ms);
    PollPacing pacing(AnswerSpin);
    for (qsizetype at = 0; at < data.size();) {
        const qint64 taken = write(data.mid(at));
        if (taken > 0) {
            at += qsizetype(taken);
            continue;
        }
        if (deadline.hasExpired() || !isUsable())
            return false;
        std::this_thread::sleep_for(pacing.next());
    }
    return true;
}

QByteArray Driver::takeHeld()
{
    QMutexLocker lock(&signalMutex);
    return std::exchange(held, QByteArray());
}

template <typename Emission>
void Driver::deliver(Emission &&emission)
{
    {
        QMutexLocker lock(&signalMutex);
        if (!signalsBlocked())
            emission();
    }
    delivered();
}

void Driver::deliverData(const QByteArray &bytes)
{
    {
        QMutexLocker lock(&signalMutex);
        if (signalsBlocked())
            held += bytes;
        else
            emit dataReceived(bytes);
    }
    delivered();
}

void Driver::delivered()
{
    {
        std::lock_guard lock(deliveryLock);
        ++deliveries;
    }
    deliveryChanged.notify_all();
}

quint64 Driver::deliveryCount()
{
    std::lock_guard lock(deliveryLock);
    return deliveries;
}

void Driver::waitForDelivery(quint64 seen, PollPacing::Duration pause)
{
    std::unique_lock lock(deliveryLock);
    deliveryChanged.wait_for(lock, pause, [&] { return deliveries != seen; });
}

bool Driver::pause(int ms)
{
    std::unique_lock lock(stopLock);
    return !stopChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void Driver::run()
{
    int failures = 0;
    while (!isInterruptionRequested()) {
        bool ok = false;
        const uint8_t status = OverlappedRequest(device).waitStatusByte(-1, &ok);
        if (!ok) {
            noteFailure();
            // The wait that the destructor ended is no news.
            if (isInterruptionRequested())
                break;
            // A failed wait is reported as the interrupt status 0, once for a run of failures. The loop ends when
            // the device is gone for good (a removed card's wait is cancelled first, then every call fails as
            // the card's); otherwise it tries again after a growing pause.
            if (failures++ == 0)
                deliver([this] { emit interruptReceived(0); });
            if (lost)
                break;
            const int ms = std::min(LastFailurePauseMs, FirstFailurePauseMs << std::min(failures - 1, 16));
            if (!pause(ms))
                break;
            continue;
        }
        failures = 0;
        switch (status) {
        case MessageInterrupt: {
            // Read and handed on under the read lock, so that the link's own reads keep the order of the bytes.
            QMutexLocker lock(&readMutex);
            const QByteArray bytes = readFifo();
            if (!bytes.isEmpty())
                deliverData(bytes);
            break;
        }
        case DataRecordInterrupt: {
            // The driver has queued the record with its status byte (or dropped it when its queue was full).
            const QByteArray record = OverlappedRequest(device).waitDataRecord(-1);
            deliver([&] { emit dataRecordReceived(record); });
            break;
        }
        case ReadInterrupt:
            break;
        default:
            deliver([&] { emit interruptReceived(status); });
            break;
        }
    }
}
