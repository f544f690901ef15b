// What a controller sends while a link that owes a reply brings itself into step, in the pieces its reads return:
// whatever comes, the link is in step exactly when the reply to its own command came (its token, line ends, the
// prompt); it then owes nothing, and counts as dropped every other byte that came until then but its command's
// echo. Otherwise it fails and still owes.
//
// Input: a sequence of pieces, each a control byte and up to 31 bytes. Control byte: bits 0-4 the piece's length,
// bit 5 the echo of the link's command follows the piece's bytes, bit 6 then the reply to it, bit 7 the read
// returns nothing (the wait ends); so does the end of the input.
#include "connection.h"

#include "fuzzcheck.h"

#include <QtGlobal>

#include <cstdint>

namespace {

class FuzzLink : public Connection
{
public:
    FuzzLink(const std::uint8_t *data, std::size_t size)
        : Connection(nullptr, QStringLiteral("fuzz")), data(data), size(size)
    {
        owedReplies = 1;
    }
    Type type() const override { return Ethernet; }

    bool write(const QByteArray &bytes, int) override
    {
        sent += bytes;
        return true;
    }

    QByteArray read(int) override
    {
        if (at >= size || (data[at] & 0x80))
            return QByteArray("");
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control & 0x1F, size - at);
        QByteArray piece(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        // The command is MG, a blank and the token in quotes, ended by '\r'.
        const QByteArray token = sent.mid(4, sent.size() - 6);
        if (control & 0x20) {
            piece += sent.chopped(1) + "\r\n";
            echoes += sent.size() + 1;
        }
        if (control & 0x40) {
            piece += token + "\r\n:";
            answered = true;
        }
        // Bytes after the reply in the same piece came all the same.
        delivered += piece.size() - (answered && !counted ? token.size() + 3 : 0);
        counted = counted || answered;
        return piece;
    }

    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    QByteArray sent;
    bool answered = false;
    bool counted = false;
    qint64 delivered = 0;
    qint64 echoes = 0;
    bool owes() const { return owesReplies(); }
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const auto handler = qInstallMessageHandler(quiet);
    (void)handler;
    FuzzLink link(data, size);
    qint64 dropped = -1;
    const bool inStep = link.bringIntoStep(1000, &dropped);
    FUZZ_CHECK(inStep == link.answered);
    FUZZ_CHECK(link.owes() == !inStep);
    FUZZ_CHECK(link.sent.startsWith("MG \"SYNC") && link.sent.endsWith("\"\r"));
    // One echo is known for what it is; the link's reads stop at its command's reply.
    FUZZ_CHECK(dropped == link.delivered - std::min<qint64>(link.echoes, link.sent.size() + 1));
    return 0;
}
