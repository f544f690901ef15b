#pragma once

#include "pollpacing.h"
#include "serializedconnection.h"

#include <sys/types.h>

class QSerialPort;
class QTimer;

// The link to a controller on a serial port of the host: 115200 baud with hardware flow control, writes released
// chunk by chunk while the controller holds clear-to-send active. A port watch notices a controller that went
// away (clear-to-send dropped) and closes the port; asking whether the link is connected opens it again and probes
// the controller. Reads wait in a local event loop, so the port watch and the port's notifications go on meanwhile.
//
// Firmware reaches the controller in one of three ways: an Intel HEX image through its firmware commands, any
// other image as raw lines to its line loader at two stop bits, and with the enhanced flag through its binary
// loader, a request-and-result-code protocol.
//
// Declares no meta-object of its own: the object reports the class name "Connection".
class SerialConnection : public SerializedConnection
{
public:
    SerialConnection(QObject *parent, const QString &address);
    ~SerialConnection() override;

    Type type() const override;
    bool isConnected() override;
    bool setBaudRate(qulonglong baudRate) override;
    bool isAtLoaderPrompt() override;
    bool write(const QByteArray &data, int timeoutMs) override;
    QByteArray read(int timeoutMs) override;
    bool subscribe(UnsolicitedType types) override;
    bool downloadFirmware(const QByteArray &firmware, bool enhanced) override;

    // The binary loader: the image in chunks after the opening, load and size requests, then the four finishing
    // opcodes; the controller greets the host with "\r\n:" when it is back.
    bool downloadBinaryFirmware(const QByteArray &image);
    // One request to the binary loader (nothing is written for an empty request) and its answer: the last of the
    // result codes that came, each code's text kept as the last error. NoLoaderAnswer when the loader stays silent.
    qint16 loaderRequest(const QByteArray &request, int timeoutMs);

    // Whether a client's port name may be opened: a device name looked up in /dev (ttyUSB0) or a path with no "."
    // or ".." component, that leads to a serial port, a character device of one of the system's serial drivers or
    // a pseudo-terminal slave, and not the server's own terminal (its controlling terminal, or one on its standard
    // input, output or error); `device` is that device's number. Looks without opening anything.
    static bool mayOpen(const QString &name, dev_t *device);

    // One record for every serial port of the host but the server's own terminal.
    static QList<AddressInfo> availablePorts();
    // The record of one port, from its name and the description, manufacturer and serial-number texts that the
    // port listing gives.
    static AddressInfo portRecord(const QString &portName, const QString &description, const QString &manufacturer,
                                  const QString &serialNumber);

    static constexpr qint32 BaudRate = 115200;
    static constexpr int WatchMs = 1000;
    static constexpr qsizetype ChunkSize = 450;
    // The read that asks whether the controller sits at its loader prompt, and the subscription commands.
    static constexpr int LoaderPromptMs = 10000;
    static constexpr int SubscribeMs = 10000;
    // The probe after a baud-rate change.
    static constexpr int BaudProbeMs = 1000;

    // The binary loader: chunk size, the speed of the image transfer, the answer times of the requests and of the
    // finishing opcodes, the final read, and the guard written before the opening with the pause after it.
    static constexpr qsizetype LoaderChunkSize = 384;
    static constexpr qint32 LoaderBaudRate = 115200;
    static constexpr int LoaderRequestMs = 1000;
    static constexpr int LoaderFinishMs = 17000;
    static constexpr int FinalReadMs = 10000;
    static constexpr int GuardWriteMs = 10000;
    static constexpr unsigned long GuardPauseMs = 100;
    // The size goes to the loader in 24 bits: an image of this size or more cannot be announced.
    static constexpr qsizetype LoaderImageLimit = qsizetype(1) << 24;
    // Reads in a row that bring nothing before a request counts as unanswered: the loader may fall silent for a
    // while between its answers (writing flash), but not for ever.
    static constexpr int LoaderPatienceReads = 3;
    static constexpr qint16 NoLoaderAnswer = -32768;

    // The line loader: the guard command's answer time, and how long the port may pass nothing of a line on.
    static constexpr int LineGuardMs = 1000;
    static constexpr int LineWaitMs = 30000;

protected:
    QByteArray takeWaitingReplies(bool askDevice) override;
    // The port watch: closes the port once clear-to-send has dropped.
    void watchPort();
    bool clearToSend();
    // Opens the port when its name may be opened and it is the terminal device that was looked at; otherwise the
    // failure's text.
    bool openPort(QString *failure);
    // Closes a port whose device failed or went away; the next connection test opens it again.
    void closeFailedPort();
    // A pause of a clear-to-send wait: true when the device hung up or failed meanwhile.
    bool deviceGone(PollPacing::Duration pause);
    // The line loader, and one of its lines written straight to the port and waited for until the port has passed
    // it on; false when the port refuses it or passes none of it on for lineWaitMs.
    bool downloadLines(const QByteArray &firmware);
    bool passOn(const QByteArray &bytes);
    // Sets the speed in both directions to the given pair (input, output).
    void setSpeeds(qint32 input, qint32 output);

    QSerialPort *port;
    QTimer *watchTimer;
    int lineWaitMs = LineWaitMs;

private:
    bool watching = false;
    // A round of the port watch waits for its turn among the link's operations.
    bool watchQueued = false;
};
