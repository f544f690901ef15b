#include "driver.h"

#include "drevonix/device.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>

using namespace platform;

namespace {

const QString DevicePathPrefix = QStringLiteral("\\\\.\\");
const QString OpenFailedText = QStringLiteral("Couldn't open pci card: ");
const QString InitializeFailedText = QStringLiteral("Failed to initialize controller!");

// Said to the controller when the link goes: its answer brings the listening thread out of its wait.
const QByteArray FarewellCommand("CW,,1\r\r");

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

Driver::Driver(QObject *parent, const QString &name) : QThread(parent)
{
    const QString path = DevicePathPrefix + name;
    device = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        error = OpenFailedText + QString::number(GetLastError());
        return;
    }
    drainAndStart();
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
    const QByteArray bytes = OverlappedRequest(device).read();
    if (!bytes.isNull())
        return bytes;
    noteFailure();
    return QByteArray("");
}

QByteArray Driver::readMessage()
{
    QMutexLocker lock(&readMutex);
    return readFifo();
}

void Driver::drainAndStart()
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
    if (!initializeController())
        error = InitializeFailedText;
    start(QThread::InheritPriority);
}

bool Driver::initializeController()
{
    bool previous;
    {
        QMutexLocker lock(&signalMutex);
        previous = blockSignals(true);
    }
    // Once the listening thread runs (after a firmware write) it may read an answer first: what it reads while
    // the signals are blocked counts as the answer. The read lock, held from the last look until the signals
    // are back, leaves no moment in which it could take an answer unseen: it either handed it over (counted) or
    // reads it afterwards and delivers it.
    QMutexLocker reading(&readMutex);
    reading.unlock();
    bool answered = true;
    for (const char *command : {"", "CW,,1", "DU1"}) {
        const quint64 heldBefore = heldBack;
        write(QByteArray(command) + '\r');
        answered = false;
        for (int i = 0; i < InitializeReads && !answered; ++i)
            answered = !readMessage().isEmpty() || heldBack != heldBefore;
        if (!answered) {
            reading.relock();
            answered = heldBack != heldBefore;
            if (!answered)
                break;
            reading.unlock();
        }
    }
    QMutexLocker lock(&signalMutex);
    blockSignals(previous);
    return answered;
}

template <typename Emission>
void Driver::deliver(Emission &&emission)
{
    QMutexLocker lock(&signalMutex);
    if (signalsBlocked())
        ++heldBack;
    else
        emission();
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
                deliver([&] { emit dataReceived(bytes); });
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
