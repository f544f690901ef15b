#pragma once

#include "serializedconnection.h"

class QSerialPort;
class QTimer;

// The link to a controller on a serial port of the host: 115200 baud with hardware flow control, writes released
// chunk by chunk while the controller holds clear-to-send active. A port watch notices a controller that went
// away (clear-to-send dropped) and closes the port; asking whether the link is connected opens it again and probes
// the controller. Reads wait in a local event loop, so the port watch and the port's notifications go on meanwhile.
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

    // One record for every serial port of the host.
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

protected:
    // The port watch: closes the port once clear-to-send has dropped.
    void watchPort();
    bool clearToSend();

    QSerialPort *port;
    QTimer *watchTimer;

private:
    bool watching = false;
};
