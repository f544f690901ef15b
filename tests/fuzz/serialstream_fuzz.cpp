// The serial byte stream as the link receives it, in blocks: whatever the controller sends, every byte ends up
// exactly once either in the reply buffer or in a message, in the order it came; messages carry only bytes whose
// bit 7 was set, with bit 7 cleared; loader mode takes everything as reply.
//
// Input: a sequence of blocks, each a control byte and up to 63 bytes. Control byte: bits 0-5 the block's length,
// bit 6 the link's read takes the reply buffer before the block, bit 7 loader mode toggles before it.
#include "serializedconnection.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

class FuzzLink : public SerializedConnection
{
public:
    FuzzLink() : SerializedConnection(nullptr, QStringLiteral("fuzz")) {}
    Type type() const override { return Serial; }
    QByteArray takeResponse() { return std::exchange(response, QByteArray()); }
    void toggleLoaderMode() { loaderMode = !loaderMode; }
    bool inLoaderMode() const { return loaderMode; }
    // Inside a record the position never passes the end the header announced (or the header's own end).
    bool recordStateSound() const { return recordPosition < qMax<quint64>(recordLength, 4) || recordPosition == 0; }
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzLink link;
    QByteArray sent;   // every byte fed to the link, in order
    QByteArray stream; // the replies and messages it made of them, bit 7 of message bytes restored
    bool loaderMode = false;
    QObject::connect(&link, &Connection::messageReceived, [&](const QByteArray &message) {
        check(!message.isEmpty());
        check(!loaderMode);
        // Reply bytes already in the buffer came before the message.
        stream += link.takeResponse();
        for (const char c : message) {
            check((quint8(c) & 0x80) == 0);
            stream += char(quint8(c) | 0x80);
        }
    });

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        if (control & 0x40)
            stream += link.takeResponse();
        if (control & 0x80) {
            link.toggleLoaderMode();
            loaderMode = link.inLoaderMode();
        }
        const std::size_t length = std::min<std::size_t>(control & 0x3F, size - at);
        const QByteArray block(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        sent += block;
        link.processIncoming(block);
        check(link.recordStateSound());
    }
    stream += link.takeResponse();
    check(stream == sent);
    return 0;
}
