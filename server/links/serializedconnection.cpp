#include "serializedconnection.h"

#include <QSettings>

#include <utility>

namespace {

constexpr int EchoOffMs = 10000;
constexpr int PrepareMs = 10000;

// Bytes of the stream. Unsolicited text has bit 7 set on every byte. A data record starts with a byte whose bit 7
// is set and bits 6, 5 and 3 are clear, which no printable character with bit 7 set matches; its bytes 2 and 3
// hold its length, header included, low byte first.
bool isHigh(quint8 byte)
{
    return (byte & 0x80) != 0;
}

bool startsRecord(quint8 byte)
{
    return (byte & 0xE8) == 0x80;
}

constexpr quint64 RecordHeaderSize = 4;

} // namespace

SerializedConnection::SerializedConnection(QObject *parent, const QString &address) : Connection(parent, address) {}

QByteArray SerializedConnection::firmwareGuard()
{
    const QSettings settings;
    const QVariant value = settings.value(QLatin1String(FirmwareGuardKey), QByteArray(DefaultFirmwareGuard));
    // The guard carries its two values separated by a comma; written into the settings file without quotes, it
    // reads back as a list split there.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(u',').toLatin1();
    return value.toByteArray();
}

void SerializedConnection::processIncoming(const QByteArray &bytes)
{
    if (loaderMode) {
        response += bytes;
        return;
    }
    const qsizetype n = bytes.size();
    if (n == 0)
        return;

    // Consecutive bytes of one kind form a run; a message run goes out as one message, a reply run into the
    // response buffer. The record state carries over from block to block, so a record split over blocks stays
    // reply bytes in both; a message split over blocks goes out as two messages.
    qsizetype start = 0;
    bool runIsMessage = false;
    const auto handOn = [&](qsizetype end) {
        if (runIsMessage) {
            QByteArray message = bytes.mid(start, end - start);
            for (char &c : message)
                c = char(quint8(c) & 0x7F);
            emit messageReceived(message);
        } else {
            response.append(bytes.constData() + start, end - start);
        }
        start = end;
    };

    for (qsizetype i = 0; i < n; ++i) {
        const quint8 byte = quint8(bytes.at(i));
        bool isMessage = false;
        // A block that opens with a record start begins a new record even when the block before left one
        // unfinished: the stream finds its footing again on it.
        if (recordPosition == 0 || (i == 0 && startsRecord(byte))) {
            if (startsRecord(byte))
                recordPosition = 1;
            else
                isMessage = isHigh(byte);
        } else {
            if (recordPosition == 2)
                recordLength = byte;
            else if (recordPosition == 3)
                recordLength += 256 * quint64(byte);
            ++recordPosition;
            // The record ends with its last byte. A header whose length field is below its own size ends the
            // record right after the header: the length cannot be reached any more, and waiting for it would take
            // every later byte for reply.
            if (recordPosition >= RecordHeaderSize && recordPosition >= recordLength)
                recordPosition = 0;
        }
        if (i == 0)
            runIsMessage = isMessage;
        else if (isMessage != runIsMessage) {
            handOn(i);
            runIsMessage = isMessage;
        }
    }
    handOn(n);
}

QByteArray SerializedConnection::command(const QByteArray &command, const QByteArray &terminator, int timeoutMs)
{
    QByteArray reply = Connection::command(command, terminator, timeoutMs);
    const QByteArray sent = command + terminator;
    // Where nothing was sent, nothing can have been echoed.
    if (!sent.isEmpty() && reply.startsWith(sent) && command != EchoOffCommand) {
        // The controller echoed the command: switch the echo off for good and cut the echo off this reply. The
        // echo of a command ended by "\r" carries one more byte: the controller echoes the '\r' as "\r\n".
        this->command(EchoOffCommand, "\r", EchoOffMs);
        const qsizetype echoed = command.size() + 1 + (terminator == "\r" ? 1 : 0);
        reply.remove(0, echoed);
    }
    return reply;
}

QByteArray SerializedConnection::takeWaitingReplies(bool)
{
    // A data record cut off here keeps its place in the stream: the rest of it is reply bytes too, whenever it
    // comes.
    return std::exchange(response, QByteArray());
}

void SerializedConnection::prepareLink()
{
    if (isAtLoaderPrompt())
        return;
    command(ResetCommand, "\r", PrepareMs);
    command(EchoOffCommand, "\r", PrepareMs);
}
