#pragma once

#include "connection.h"

// The common base of the links whose controller speaks over one byte stream (a serial port, a PCI card). Replies,
// unsolicited text messages and binary data records share that stream: every block that arrives is split into
// reply bytes, kept in the response buffer for the link's read, and messages, emitted at once. The controller
// marks its messages by setting bit 7 of every byte; a data record comes as reply bytes and is kept whole, high
// bytes included, by following its header.
//
// Declares no meta-object of its own: the object reports the class name "Connection".
class SerializedConnection : public Connection
{
public:
    SerializedConnection(QObject *parent, const QString &address);

    // Puts the controller into a known state before a firmware transfer: reset and echo off, unless it already
    // sits at its loader prompt.
    void prepareLink() override;
    // The command exchange, with a controller that echoes commands: the echo is cut off the reply and switched off.
    QByteArray command(const QByteArray &command, const QByteArray &terminator, int timeoutMs) override;

    // Takes one block of received bytes: reply runs go to the response buffer, message runs out as messages with
    // bit 7 cleared, in the order in which they stand. In loader mode everything is reply.
    void processIncoming(const QByteArray &bytes);

    // The firmware guard command of the byte-stream links: the controller's interlock that must precede a raw
    // firmware write. It is the setting FirmwareGuardKey, by default DefaultFirmwareGuard, which carries the
    // guard values 0x5A5A and 0xA5A5 (the network controllers have a guard of their own).
    static QByteArray firmwareGuard();
    static constexpr char FirmwareGuardKey[] = "firmwareGuard";
    static constexpr char DefaultFirmwareGuard[] = "FWGUARD 23130,42405";

    // The controller's reset (^O ^S) and the command that switches its echo off.
    static constexpr char ResetCommand[] = "\x0F\x13";
    static constexpr char EchoOffCommand[] = "EO0";

protected:
    // The reply bytes of the response buffer; the kinds take in what their port or card holds first.
    QByteArray takeWaitingReplies(bool askDevice) override;

    // Reply bytes received and not yet taken by the link's read.
    QByteArray response;
    // While set, every received byte is reply (the binary firmware loader answers in raw codes).
    bool loaderMode = false;
    // Inside a data record, the position of the byte examined next (the record's first byte is 0); 0 outside.
    quint64 recordPosition = 0;
    // Length of the data record being received, header included.
    quint64 recordLength = 0;
};
