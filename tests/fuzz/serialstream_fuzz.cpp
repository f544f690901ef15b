// The serial byte stream as the link receives it, in blocks: whatever the controller sends, the link splits it
// exactly as a plain model of the stream's rules does: the same messages (bit 7 cleared), emitted when the same
// reply bytes stand before them in the response buffer, and the same reply bytes left after each block.
//
// Input: a sequence of blocks, each a control byte and up to 63 bytes. Control byte: bits 0-5 the block's length,
// bit 6 the link's read takes the reply buffer before the block, bit 7 loader mode toggles before it.
#include "serializedconnection.h"

#include "fuzzcheck.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

class FuzzLink : public SerializedConnection
{
public:
    FuzzLink() : SerializedConnection(nullptr, QStringLiteral("fuzz")) {}
    Type type() const override { return Serial; }
    QByteArray takeResponse() { return std::exchange(response, QByteArray()); }
    QByteArray pendingResponse() const { return response; }
    void toggleLoaderMode() { loaderMode = !loaderMode; }
};

// A message as the link hands it on, with the reply bytes that stood in the response buffer at that moment.
struct Emitted
{
    QByteArray before;
    QByteArray message;
    bool operator==(const Emitted &) const = default;
};

// The rules of the stream, byte by byte. Outside a data record a byte with bit 7 set is message text and any other
// byte reply, unless it starts a record (bit 7 set, bits 6, 5 and 3 clear). A record is reply, whatever its bytes;
// its header's bytes 2 and 3 give its length (low byte first, header included), and it is never shorter than its
// 4-byte header. A block that opens with a record start begins a new record, also inside one. Message bytes that
// stand together in one block are one message. In loader mode every byte is reply and records stand still.
class Model
{
public:
    bool loader = false;
    QByteArray response;

    QList<Emitted> take(const QByteArray &block)
    {
        QList<Emitted> emitted;
        QByteArray message;
        for (qsizetype i = 0; i < block.size(); ++i) {
            const quint8 byte = quint8(block[i]);
            if (isText(byte, i == 0)) {
                message += char(byte & 0x7F);
                continue;
            }
            if (!message.isEmpty())
                emitted.append({response, std::exchange(message, QByteArray())});
            response += char(byte);
        }
        if (!message.isEmpty())
            emitted.append({response, message});
        return emitted;
    }

private:
    static bool startsRecord(quint8 byte) { return (byte & 0x80) && !(byte & 0x40) && !(byte & 0x20) && !(byte & 0x08); }

    // Whether the byte is message text; takes it into the record it belongs to, if any.
    bool isText(quint8 byte, bool opensBlock)
    {
        if (loader)
            return false;
        if (startsRecord(byte) && (header.isEmpty() || opensBlock)) {
            header = QByteArray(1, char(byte));
            taken = 1;
        } else if (!header.isEmpty()) {
            if (header.size() < 4)
                header += char(byte);
            ++taken;
        } else {
            return byte >= 0x80;
        }
        if (header.size() == 4) {
            const quint64 length = quint8(header[2]) + 256u * quint8(header[3]);
            if (taken >= std::max<quint64>(length, 4))
                header.clear();
        }
        return false;
    }

    // The current record's header as far as it came (empty outside a record), and the record's bytes so far.
    QByteArray header;
    quint64 taken = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzLink link;
    Model model;
    QList<Emitted> emitted;
    QObject::connect(&link, &Connection::messageReceived, [&](const QByteArray &message) {
        emitted.append({link.pendingResponse(), message});
    });

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        if (control & 0x40) {
            FUZZ_CHECK(link.takeResponse() == model.response);
            model.response.clear();
        }
        if (control & 0x80) {
            link.toggleLoaderMode();
            model.loader = !model.loader;
        }
        const std::size_t length = std::min<std::size_t>(control & 0x3F, size - at);
        const QByteArray block(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        emitted.clear();
        link.processIncoming(block);
        FUZZ_CHECK(emitted == model.take(block));
        FUZZ_CHECK(link.pendingResponse() == model.response);
    }
    return 0;
}
