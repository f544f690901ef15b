#pragma once

#include "deviceio.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// One overlapped call on a card device, made on the stack for every call: its own 512-byte buffer and its own
// event, so that calls from two threads never share an overlapped block. A call that the device completes at
// once and one that completes later give the same result.
class OverlappedRequest
{
public:
    explicit OverlappedRequest(platform::HANDLE device);
    ~OverlappedRequest();
    OverlappedRequest(const OverlappedRequest &) = delete;
    OverlappedRequest &operator=(const OverlappedRequest &) = delete;

    // The next data record (at most the buffer's size); null on failure.
    QByteArray waitDataRecord(int timeoutMs);
    // What the card's read FIFO holds, at most the buffer's size (empty when nothing); null on failure.
    QByteArray read();
    // Writes the first min(size, buffer size) bytes; the bytes the card took, 0 on failure. ok, when given, tells
    // a failure apart from a card that took nothing.
    qint64 write(const QByteArray &data, bool *ok = nullptr);
    // The next status byte; 0 on failure. ok, when given, tells a failure apart from a status byte 0.
    uint8_t waitStatusByte(int timeoutMs, bool *ok = nullptr);

    static constexpr qsizetype BufferSize = 512;

private:
    // The call issued, and then its outcome: completed at once or, when pending, once it has completed.
    bool complete(platform::BOOL issued);

    platform::HANDLE device;
    QByteArray buffer;
    platform::OVERLAPPED overlapped{};
    platform::DWORD transferred = 0;
    QMutex mutex;
};

// The client of one PCI card device of the drevonix driver. It opens the device, empties what the card and the
// driver still hold from before, starts the controller, and then listens in a thread of its own for the card's
// status bytes: a message status reads the card's read FIFO (dataReceived), a record status fetches the data
// record (dataRecordReceived), every other status but the read status is the controller's interrupt status
// (interruptReceived). The link's thread writes through it and polls the read FIFO while it waits for a reply.
class Driver : public QThread
{
    Q_OBJECT

public:
    // The status bytes with a fixed role; every other value is an interrupt status byte of the controller.
    enum Interrupt { ReadInterrupt = 0xBA, MessageInterrupt = 0xBB, DataRecordInterrupt = 0xBC };
    Q_ENUM(Interrupt)

    // Opens the device of this DOS name and, when that works, drains it, starts the controller and the
    // listening thread.
    Driver(QObject *parent, const QString &name);
    // Stops the listening thread (ending its pending wait when the card has nothing more to say) and closes the
    // device.
    ~Driver() override;

    bool isOpen() const;
    // Open, and the device has not gone away since (card removed, device host gone): calls on it can still work.
    bool isUsable() const;
    virtual QString errorString();
    // One write of at most 512 bytes; the bytes the card took, 0 on failure.
    qint64 write(const QByteArray &data);
    // What the card's read FIFO holds now (empty when nothing, or on failure).
    QByteArray readMessage();
    // The controller start-up exchange: each of the empty command, "CW,,1" and "DU1" must be answered within 51
    // reads in a row. Nothing the listening thread receives meanwhile is delivered; an answer that it read
    // counts as the answer.
    bool initializeController();

    // The start-up exchange's reads per command.
    static constexpr int InitializeReads = 51;
    // The destructor's wait for the listening thread to notice the stop, and for its cancelled wait to end.
    static constexpr unsigned long StopWaitMs = 1000;
    static constexpr unsigned long CancelWaitMs = 100;
    static constexpr int CancelAttempts = 10;
    // A status wait that keeps failing is tried again after a pause that doubles from the first to the last
    // value; once the device is gone the loop ends.
    static constexpr int FirstFailurePauseMs = 10;
    static constexpr int LastFailurePauseMs = 1000;

signals:
    void dataReceived(const QByteArray &data);
    void interruptReceived(uint8_t status);
    void dataRecordReceived(const QByteArray &bytes);

protected:
    void run() override;

private:
    void drainAndStart();
    QByteArray readFifo();
    // After a failed call: remembers when it failed because the device is gone for good.
    void noteFailure();
    // Emits from the listening thread, never while initializeController switches the signals off or on.
    template <typename Emission>
    void deliver(Emission &&emission);
    // Sleeps in the listening thread; false when the destructor wants it to stop.
    bool pause(int ms);

    platform::HANDLE device;
    QString error;
    std::atomic<bool> lost{false};
    // Blocks of bytes the listening thread read while the signals were blocked (the start-up exchange runs).
    std::atomic<quint64> heldBack{0};
    QMutex readMutex;
    QMutex signalMutex;
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopping = false;
};
