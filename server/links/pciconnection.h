#pragma once

#include "serializedconnection.h"

class Driver;

// The link to a controller on a PCI card of the host, through the card's device of the drevonix driver. The card
// carries one byte stream, split by the base class; a Driver opens the device and listens in its own thread for
// the card's status bytes, whose messages, interrupt status bytes and data records reach the link queued. The
// link's reads poll the card's read FIFO; its writes go out in pieces of what the card's write FIFO takes.
// Unsolicited data always flows: there is nothing to switch on or off.
//
// Declares no meta-object of its own: the object reports the class name "Connection".
class PciConnection : public SerializedConnection
{
public:
    PciConnection(QObject *parent, const QString &address);
    ~PciConnection() override;

    Type type() const override;
    bool isConnected() override;
    QString errorString() override;
    QString refusal() override;
    bool write(const QByteArray &data, int timeoutMs) override;
    QByteArray read(int timeoutMs) override;
    bool writeFirmware(const QByteArray &image) override;
    bool isSubscribed(UnsolicitedType types) override;
    bool subscribe(UnsolicitedType types) override;

    // The card devices present, DREVONIX1 to DREVONIX8.
    static QList<AddressInfo> availableDevices();

    static constexpr int ListedDevices = 8;
    // Writes longer than this report their progress after every piece.
    static constexpr qsizetype ProgressThreshold = 450;
    static constexpr int SubscribeMs = 10000;
    static constexpr int GuardMs = 2000;
    static constexpr int ImageWriteMs = 10000;
    static constexpr int ProbeMs = 10000;

protected:
    QByteArray takeWaitingReplies(bool askDevice) override;
    // Runs the card's messages, interrupt status bytes and records that the listening thread has handed over
    // and that wait in this thread's queue, in the order in which they came.
    void takeDelivered();

    Driver *driver;
    int imageWriteMs = ImageWriteMs;
    int probeMs = ProbeMs;
};
