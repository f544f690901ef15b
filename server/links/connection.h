#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

// Time-outs held as 64-bit values, narrowed for the socket waits without ever becoming "wait for ever".
int clampTimeout(qint64 ms);

// A client's time-out as the waits of a link take it: every negative value waits without limit. Qt's waits take
// only -1 for that and any other negative value for a deadline already passed.
constexpr int waitLimit(int timeoutMs)
{
    return timeoutMs < 0 ? -1 : timeoutMs;
}

// A controller's prompt bytes, each of which ends a reply: ':' accepted, '?' refused, '>' at the loader.
bool isPrompt(char byte);
// Whether a controller reply ends in one of its prompt bytes.
bool endsWithPrompt(const QByteArray &reply);

// Kinds of unsolicited data a controller sends unasked, as bits of a set; 0 is the empty set.
enum class UnsolicitedType : quint32 {
    None = 0,
    Message = 1,    // text messages: Connection::messageReceived
    Interrupt = 2,  // interrupt status bytes: Connection::interruptReceived
    DataRecord = 4, // data records: Connection::dataRecordReceived
};

constexpr UnsolicitedType operator|(UnsolicitedType a, UnsolicitedType b)
{
    return UnsolicitedType(quint32(a) | quint32(b));
}
constexpr UnsolicitedType operator&(UnsolicitedType a, UnsolicitedType b)
{
    return UnsolicitedType(quint32(a) & quint32(b));
}
constexpr bool hasType(UnsolicitedType set, UnsolicitedType bit)
{
    return (quint32(set) & quint32(bit)) != 0;
}

// One controller the server can reach now, as listed by Connection::availableAddresses.
struct AddressInfo
{
    QString address;
    QString model;
    quint32 serial = 0;
    QString adapterName;
    QString adapterAddress;
    bool reachable = false;
};

// The link to one controller. Every kind (Ethernet, serial port, PCI card) derives from it; the RPC service only
// ever sees this interface. A link lives in its Controller's thread and every operation runs there; type() and
// errorString() are the only ones that other threads call directly.
class Connection : public QObject
{
    Q_OBJECT

public:
    enum Type { Unknown = 0, Ethernet = 1, Serial = 2, Pci = 3 };
    Q_ENUM(Type)

    Connection(QObject *parent, const QString &address);
    ~Connection() override;

    virtual Type type() const = 0;
    virtual bool isConnected();
    virtual bool setBaudRate(qulonglong baudRate);
    virtual QString errorString();
    virtual bool setTimeout(qulonglong ms);
    virtual bool isAtLoaderPrompt();
    virtual void prepareLink();
    virtual bool write(const QByteArray &data, int timeoutMs);
    virtual QByteArray read(int timeoutMs);
    virtual QByteArray command(const QByteArray &command, const QByteArray &terminator, int timeoutMs);
    virtual bool downloadProgram(const QByteArray &command, const QByteArray &program, const QByteArray &insert);
    virtual bool downloadArray(const QByteArray &name, const QByteArray &array, qulonglong start, qulonglong end);
    virtual bool writeFirmware(const QByteArray &image);
    virtual bool downloadFirmware(const QByteArray &firmware, bool enhanced);
    virtual bool isSubscribed(UnsolicitedType types);
    virtual bool subscribe(UnsolicitedType types);

    // Why a link that was made cannot serve, so that its opening is refused rather than left to fail unseen (a PCI
    // link whose card opened but whose listening thread could not be started); null when it can serve. One of the
    // texts below.
    virtual QString refusal();
    // The refusals of an opening that finds no room: the process has no descriptors, or no threads, to spare.
    static constexpr const char *NoDescriptorsRefusal = "No descriptors left for another controller";
    static constexpr const char *NoThreadRefusal = "No thread left for another controller";

    // A new link of the kind the address names, opened at once; null when the address names no known kind.
    static Connection *create(QObject *parent, const QString &address);
    static Type addressType(const QString &address);
    // The controllers that can be reached now: network controllers that answer discovery, serial ports, PCI cards.
    static QList<AddressInfo> availableAddresses();
    // Registers the meta-types that cross threads in queued calls; safe to call more than once.
    static void registerMetaTypes();

    // The last recorded failure text; safe to read from any thread while the link's thread records a new one.
    QString lastErrorText() const;

    // Right before the first command of a client's call that writes to the controller: reply bytes that already
    // wait on the link answer none of its commands (a reply that came after its command's time-out, for one) and
    // would open the reply to its first command, and every later one's after it. They are dropped, and the log
    // says how many; unsolicited data that comes among them is delivered as ever. Calls that write nothing leave
    // them where they are, for a client's read. Returns the number of bytes dropped.
    qint64 dropLateReplies();

    // A client's own command (one of a Commands stream), as command() runs it; a reply that does not come in full
    // within its time-out is owed: it may come at any time, and the drops ask the device for it until it has.
    QByteArray clientCommand(const QByteArray &command, const QByteArray &terminator, int timeoutMs);

    // Feeds an Intel HEX image to the controller line by line through its firmware commands; a line that is not
    // a HEX record stops it.
    bool downloadHexFirmware(const QByteArray &hex);

    // The pause after a HEX download, while the controller takes up the new firmware.
    static constexpr unsigned long HexSettleSeconds = 4;

    // Work of the link's owner that does not touch the link (the answer to the caller of the operation before):
    // the next command runs it once, as soon as it has written and waits for the controller's reply, so that the
    // two overlap. Set and run in the link's thread only.
    std::function<void()> whileWaiting;

    // How work that the link starts on its own (the serial port watch) gets its turn: its owner queues it among
    // the operations (a Controller as one of its jobs), so that it never runs inside another operation's wait nor
    // lets one run inside its own. Unset, the work runs at once. Set and called in the link's thread only.
    std::function<void(std::function<void()>)> queueOwnWork;

signals:
    void messageReceived(const QByteArray &bytes);
    void interruptReceived(uint8_t status);
    void dataRecordReceived(const QByteArray &bytes);
    void progress(size_t current, size_t max);
    void disconnected();

protected:
    void setLastError(const QString &text);
    // The reply bytes that wait on the link, taken off it: those already in this process at no cost, and with
    // `askDevice` also those that the socket, port or card still holds (a call to it); unsolicited data among them
    // is handed on as it always is. Links of a kind without replies of their own have none.
    virtual QByteArray takeWaitingReplies(bool askDevice);
    // Runs work the link starts on its own, through queueOwnWork when its owner set it.
    void runOwnWork(std::function<void()> work);
    // A wait for the controller begins (its reply, clear-to-send, room in a card's FIFO): what the owner left in
    // whileWaiting runs now, so that no wait, however long, holds up an answer that is already due.
    void waitBegins();

    QString address;
    qint64 commandTimeout = 10000;
    qint64 connectTimeout = 1000;
    // Clients' commands whose reply did not come in full within their time-out and has not been seen since: while
    // there are any, a late reply may arrive at any time, and the drop before a client's call asks the device
    // too. Otherwise it looks only at what has reached this process, which costs no call.
    quint64 owedReplies = 0;

private:
    // Replies owed that bytes taken off the link without a command of their own (dropped, or read by a command
    // that wrote nothing) show to have come: one for each prompt among them.
    void repliesCame(const QByteArray &bytes);

    // The next command is a client's, set by clientCommand and taken by that command.
    bool clientCommandNext = false;
    // Written in the link's thread (sometimes by work it starts on its own), read by RPC threads through
    // errorString(): the copy is published under a lock of its own.
    mutable QMutex lastErrorMutex;
    QString lastError;
};

Q_DECLARE_METATYPE(UnsolicitedType)
Q_DECLARE_METATYPE(AddressInfo)
