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
#include <optional>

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

    // Right before the first command of a client's call that writes to the controller. Reply bytes that already
    // wait on the link answer none of its commands and are dropped. While a reply is owed (a command gave up
    // waiting, or a client's request carried several commands), it may come at any time, also in the middle of
    // the call, or never: the link then first sends a command whose reply no earlier command can have (a message
    // echoing a fresh token) and drops everything before that reply, however long the owed one takes and whether
    // it comes at all. Unsolicited data that comes among the dropped bytes is delivered as ever, and the log says
    // how many bytes went. False, with the last error saying why and the reply still owed, when the token's reply
    // did not come within timeoutMs (negative: no limit; none given: the link's command time-out); the call must
    // then send nothing. `dropped`, when given, gets the number of bytes dropped.
    bool bringIntoStep(std::optional<int> timeoutMs = std::nullopt, qint64 *dropped = nullptr);

    // A client's own command (one of a Commands stream), as command() runs it. A request that carries several
    // commands leaves the replies to all but the first owed.
    QByteArray clientCommand(const QByteArray &command, const QByteArray &terminator, int timeoutMs);

    // Whether a reply may still come that no command waits for; the next call that writes brings the link into
    // step first.
    bool owesReplies() const { return owedReplies > 0; }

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

    // Whom the operation under way works for: its owner sets, for the time of one use of the link, how to tell that
    // the client of that use has gone (cancelled its call, let its deadline pass, dropped its connection), and
    // clears it afterwards. From then on every wait for the controller (its reply, clear-to-send, room in a card's
    // FIFO), also one without limit, ends within CallerCheckMs as its time-out would end it: a reply not come is
    // owed, and nobody waits for a controller on behalf of a client that has left. Unset (the link's own work, the
    // end of a stream), no wait ends early. Called in the link's thread, at least every CallerCheckMs while a wait
    // lasts: it must be cheap, and safe while the client's call ends in another thread.
    void setCaller(std::function<bool()> gone);

    // For as long as it lives, the client's leaving ends no wait of the link: an operation that must never be cut
    // off in the middle (a firmware download, which would leave the controller with half an image) runs to its end
    // as if the client were still there.
    class WholeOperation
    {
    public:
        explicit WholeOperation(Connection *link);
        ~WholeOperation();
        WholeOperation(const WholeOperation &) = delete;
        WholeOperation &operator=(const WholeOperation &) = delete;

    private:
        Connection *link;
    };

    // How often a wait asks whether the client has gone.
    static constexpr int CallerCheckMs = 50;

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
    // Whether a wait may end early because its client leaves (setCaller): it then looks at least every
    // CallerCheckMs.
    bool callerMayLeave() const;
    // Whether the client of the operation under way has gone: a wait then ends as its time-out would. Once it has,
    // every later wait of the same use ends at once; the log says so once.
    bool callerLeft();
    // The slice of a wait of `ms` (negative: without limit) after which it looks whether its client has gone; the
    // whole wait when no client can leave.
    int waitSlice(qint64 ms) const;

    QString address;
    qint64 commandTimeout = 10000;
    qint64 connectTimeout = 1000;
    // Commands whose reply did not come in full within their time-out, and the replies to the further commands of
    // clients' requests: while there are any, a reply may come at any time that no command waits for, and the next
    // call that writes brings the link into step first. Nothing but a link brought into step (or a new
    // connection, which the old one's replies do not reach) clears it: a prompt byte among bytes taken off the
    // link may be reply text, and so tells nothing about how many replies have come.
    quint64 owedReplies = 0;

    // A download command: the controller takes it silently, so that its silence owes no reply (a probe of
    // timeoutMs).
    QByteArray downloadCommand(const QByteArray &command, int timeoutMs);
    // A download that failed after its command was taken: the controller may still be in its download mode, which
    // would take every later command for data. `end` (the download's end, then a bare command end) takes it back
    // to its commands; its replies are owed, and the log says so.
    void leaveDownloadMode(const QByteArray &end, const char *what);

private:
    // The next command is a client's, set by clientCommand and taken by that command.
    bool clientCommandNext = false;
    // The next command's silence is its answer, set by downloadCommand and taken by that command.
    bool silenceAnswersNext = false;
    // Tokens of the commands that bring the link into step, one fresh for each.
    quint64 stepTokens = 0;
    // The client of the use under way (setCaller), whether it has been seen to have gone, and how many operations
    // that must run whole are under way.
    std::function<bool()> callerGone;
    bool callerHasLeft = false;
    int wholeOperations = 0;
    // Written in the link's thread (sometimes by work it starts on its own), read by RPC threads through
    // errorString(): the copy is published under a lock of its own.
    mutable QMutex lastErrorMutex;
    QString lastError;
};

Q_DECLARE_METATYPE(UnsolicitedType)
Q_DECLARE_METATYPE(AddressInfo)
