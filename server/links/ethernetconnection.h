#pragma once

#include "connection.h"

#include <optional>

class QHostAddress;
class QTcpSocket;
class QUdpSocket;

// The link to a controller on the network: commands and replies over a TCP connection to port 23 of the
// controller, unsolicited data over a UDP socket tied to one of the controller's handles. The TCP connection is
// opened at construction and tuned for low delay, keep-alive and immediate acknowledgement; a write that finds
// it gone connects again and clears what the controller still keeps of the lost connection.
//
// Declares no meta-object of its own: the object reports the class name "Connection".
class EthernetConnection : public Connection
{
public:
    EthernetConnection(QObject *parent, const QString &address);
    ~EthernetConnection() override;

    Type type() const override;
    bool isConnected() override;
    bool setTimeout(qulonglong ms) override;
    bool write(const QByteArray &data, int timeoutMs) override;
    QByteArray read(int timeoutMs) override;
    bool downloadFirmware(const QByteArray &firmware, bool enhanced) override;
    bool isSubscribed(UnsolicitedType types) override;
    bool subscribe(UnsolicitedType types) override;

    // Opens a free controller handle towards the UDP socket and connects the socket to it; keeps the handle the
    // socket already has while the controller still lists it.
    bool openUdpHandle();

    // Connects the command channel within timeoutMs and tunes it; false when either fails.
    bool openConnection(int timeoutMs);
    // Applies keep-alive on or off with the given time (interval a tenth of it) and immediate acknowledgement.
    bool setKeepAlive(bool on, int timeMs);
    static QList<AddressInfo> discover();

    // What the link reads from the controller's bytes, as functions of those bytes alone (the link calls them,
    // and so can a check that has no controller).

    // The controller's handles have the letters 'A' to 'H'.
    static constexpr char FirstHandle = 'A';
    static constexpr char LastHandle = 'H';
    // What a handle report ("TH") offers: whether it shows a free handle at all ("AVAILABLE"), and that
    // handle's letter, which stands two places before the word; 0 when no handle letter stands there.
    struct HandleOffer
    {
        bool available = false;
        char letter = 0;
    };
    static HandleOffer freeHandle(const QByteArray &report);
    // The line of a handle in the report: line 1 for 'A', line 2 for 'B', and so on (line 0 describes the
    // controller). Empty when the report has no such line.
    static QByteArray handleLine(const QByteArray &report, char letter);
    // The controller's own UDP port of a handle: the fourth blank-separated field of its line; 0 when the line
    // or the field is missing or holds no port.
    static quint16 handlePort(const QByteArray &report, char letter);
    // Whether a report line names `port` as the host side of its connection ("... PORT 41234"), as a whole
    // number.
    static bool namesHostPort(const QByteArray &line, qint32 port);
    // The letters (the third byte of each line) of the handles whose lines name `port` as their host side, in
    // order: what the controller still keeps of a lost connection from that port.
    static QByteArray handlesOfHostPort(const QByteArray &report, qint32 port);

    // The kind of one datagram of the unsolicited-data channel: exactly one of Interrupt, DataRecord, Message.
    static UnsolicitedType classifyDatagram(const QByteArray &datagram);
    // One thing the link passes on: a status byte (Interrupt), a message or a data record.
    struct UnsolicitedItem
    {
        UnsolicitedType type = UnsolicitedType::None;
        QByteArray bytes;
    };
    // What the link passes on for the datagrams of one batch (those it took off the socket together), in order:
    // the status bytes of each interrupt packet one by one and each message whole, as they came; then the newest
    // data record alone. Batches go on in the order they came, so messages and interrupts keep their order
    // across batches, and so do the records passed on; a record is never passed on after a newer one.
    static QList<UnsolicitedItem> sortDatagrams(const QList<QByteArray> &datagrams);

    // What a controller's answer to discovery (its datagrams joined) tells: its model and serial number. None
    // when the answer does not hold exactly two ':'.
    struct DiscoveryAnswer
    {
        QString model;
        quint32 serial = 0;
    };
    static std::optional<DiscoveryAnswer> parseDiscoveryAnswer(const QByteArray &answer);

    static constexpr quint16 CommandPort = 23;
    // What the unsolicited-data socket may hold while the link is busy: some 80 ms of 50,000 short messages a
    // second.
    static constexpr int UdpReceiveBufferSize = 4 * 1024 * 1024;
    // The most the link takes off the unsolicited-data socket in one turn of its thread's event loop, or in one
    // look of a wait for a command's reply, by count and by bytes, whichever comes first: a batch is handed on
    // whole before the next is read, the jobs queued meanwhile (a client's command) run between two batches, and a
    // reply that has come ends the wait after one batch at most. All that waits beyond a batch waits in the socket,
    // and what does not fit there is lost there.
    static constexpr int DatagramBatchCount = 256;
    // The largest datagram UDP carries.
    static constexpr qsizetype MaxDatagramSize = 65536;
    static constexpr qint64 DatagramBatchBytes = 256 * 1024;
    // Send buffer size of the command channel, and the size of the chunks a long write is cut into.
    static constexpr qsizetype ChunkSize = 450;
    // Each wait for the socket to pass on a chunk.
    static constexpr int ChunkWaitMs = 30000;

    // The write guard that opens the controllers' firmware loader, carrying the guard values 0x1234 and 0xABCD.
    // Nothing but this command makes the loader take an image; the enhanced (line by line) loader wants
    // EnhancedGuardSuffix after it.
    static constexpr char FirmwareGuard[] = "FWGUARD 4660,43981";
    static constexpr char EnhancedGuardSuffix[] = ",1";
    static constexpr int FirmwareGuardMs = 2000;
    // Each line write and read of the enhanced transfer, and the final read that tells the loader's result.
    static constexpr int FirmwareLineMs = 10000;
    // The loader takes its time after the first line before it accepts the next.
    static constexpr int FirmwareFirstLineSleepSeconds = 2;
    // The bare "\r" that asks a silent loader whether the controller is back at its prompt.
    static constexpr int FirmwareProbeMs = 1000;

protected:
    QByteArray takeWaitingReplies(bool askDevice) override;
    // Takes one batch of datagrams off the unsolicited-data channel and hands it on, sorted into its kinds
    // (sortDatagrams); what the socket still holds is the next turn's batch. Returns how many it took.
    int processDatagrams();

    QTcpSocket *tcpSocket;
    QUdpSocket *udpSocket;
    char handle = 0;
    UnsolicitedType subscribedTypes = UnsolicitedType::None;
    qint32 lastLocalPort = 0;
    qint64 keepAliveTime = 0;
    // How often a write found the command channel gone and connected again.
    quint64 reconnections = 0;

private:
    void closeStaleHandles(qint32 oldPort);
    // Hands one chunk of a write to the command channel.
    void writeChunk(const char *data, qsizetype size);
    // Binds the unsolicited-data socket, with room for bursts.
    bool bindUdp(const QHostAddress &address, quint16 port);
};
