#pragma once

#include "deviceio.h"
#include "pollpacing.h"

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

    // Opens the device of this DOS name and, when that works, drains it, starts the controller (each start-up
    // command waits up to answerMs for its answer) and the listening thread.
    Driver(QObject *parent, const QString &name, int answerMs = DefaultAnswerMs);
    // Stops the listening thread (ending its pending wait when the card has nothing more to say) and closes the
    // device.
    ~Driver() override;

    bool isOpen() const;
    // Why the card, although open, cannot deliver anything the controller sends unasked (its listening thread
    // could not be started): one of Connection's refusals; null when it listens, or when it is not open.
    QString refusal() const;
    // Open, and the device has not gone away since (card removed, device host gone): calls on it can still work.
    bool isUsable() const;
    virtual QString errorString();
    // One write of at most 512 bytes; the bytes the card took, 0 on failure.
    qint64 write(const QByteArray &data);
    // What the card's read FIFO holds now (empty when nothing, or on failure).
    QByteArray readMessage();
    // The controller start-up exchange: each of the empty command, "CW,,1" and "DU1" must be answered within
    // answerMs, the next one sent only once the one before was. An answer is reply bytes ending in a prompt
    // (messages, interrupt status bytes and records are none); one that the listening thread read counts too.
    // Nothing the listening thread receives meanwhile is delivered, and an answer that did not come in time is
    // taken out of the read FIFO's bytes when it comes: it never opens the reply to a later command.
    bool initializeController(int answerMs = DefaultAnswerMs);

    // How many times the listening thread has handed something on (or held it back during the start-up); with
    // waitForDelivery, a poll of the read FIFO can sleep and still see at once what the listening thread read.
    quint64 deliveryCount();
    // Waits until the count differs from `seen`, at most for `pause`.
    void waitForDelivery(quint64 seen, PollPacing::Duration pause);

    // How long a start-up command waits for its answer: the link's connection time-out, unless it says otherwise.
    static constexpr int DefaultAnswerMs = 1000;
    // How long a poll of the read FIFO looks without pause: about the time a controller needs to answer, also on
    // a busy machine. A reply within it comes as soon as it is there; a longer wait costs this once.
    static constexpr PollPacing::Duration AnswerSpin{1000};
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
    void drainAndStart(int answerMs);
    // One read of the read FIFO, under the read lock; what a start-up command's late answer still owes is taken
    // out of it.
    QByteArray readFifo();
    // Writes all of a start-up command, the card taking it piece by piece as its FIFO has room, within ms; false
    // when the card did not take all of it (then the controller has no whole command to answer).
    bool writeAll(const QByteArray &data, int ms);
    // Waits up to answerMs for a start-up command's answer. Returns with the read lock held by `reading`, so that
    // nothing read after the last look goes unseen.
    bool awaitAnswer(int answerMs, QMutexLocker<QMutex> &reading);
    // Bytes of the read FIFO that the listening thread held back, taken.
    QByteArray takeHeld();
    // The listening thread has handed something on: wakes a poll that sleeps.
    void delivered();
    // After a failed call: remembers when it failed because the device is gone for good.
    void noteFailure();
    // Emits from the listening thread, never while initializeController switches the signals off or on; while
    // the signals are off, nothing is emitted.
    template <typename Emission>
    void deliver(Emission &&emission);
    // The same for bytes of the read FIFO, which are kept while the signals are off: the start-up looks at them.
    void deliverData(const QByteArray &bytes);
    // Sleeps in the listening thread; false when the destructor wants it to stop.
    bool pause(int ms);

    platform::HANDLE device;
    QString error;
    // Set once, in the constructor.
    QString notListening;
    std::atomic<bool> lost{false};
    QMutex readMutex;
    // Prompts of start-up answers that did not come in time: the reply bytes up to that many prompts are theirs.
    // Guarded by readMutex.
    int owedPrompts = 0;
    QMutex signalMutex;
    // Bytes the listening thread read while the signals were blocked (the start-up exchange runs). Guarded by
    // signalMutex.
    QByteArray held;
    std::mutex deliveryLock;
    std::condition_variable deliveryChanged;
    quint64 deliveries = 0;
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopping = false;
};
