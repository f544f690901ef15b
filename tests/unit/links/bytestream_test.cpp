// The byte-stream base of the serial and PCI links: how received blocks split into replies and messages, and the
// echo handling and preparation that it adds to the command protocol.
#include "serializedconnection.h"

#include "highbytes.h"
#include "printers.h"
#include "scriptedlink.h"

#include <gtest/gtest.h>

namespace {

// The link with its response buffer in view; every message it emits is kept with the size the response buffer
// had at that moment, which shows the order of replies and messages.
class StreamLink : public SerializedConnection
{
public:
    // Each messageReceived is logged with the response buffer's size at that moment, so a case can
    // tell whether a message came before or after given reply bytes.
    StreamLink() : SerializedConnection(nullptr, QStringLiteral("stream"))
    {
        QObject::connect(this, &Connection::messageReceived,
                         [this](const QByteArray &bytes) { messages.append({response.size(), bytes}); });
    }
    Type type() const override { return Serial; }
    void setLoaderMode(bool on) { loaderMode = on; }
    QByteArray buffer() const { return response; }

    struct Message
    {
        qsizetype after; // reply bytes in the buffer before it
        QByteArray bytes;
        // Defaulted equality lets EXPECT_EQ compare whole message lists.
        bool operator==(const Message &) const = default;
    };
    QList<Message> messages;
};

// Lets gtest print a Message in failure output, reusing the byte-array printer for the payload.
void PrintTo(const StreamLink::Message &m, std::ostream *out)
{
    *out << "after " << m.after << ": ";
    PrintTo(m.bytes, out);
}

// A data record of `size` bytes: its first byte passes the record-start test, bytes 2 and 3 hold the size (low
// byte first), and the body holds high bytes and low ones, none of them a record start.
QByteArray record(quint16 size, quint8 first = 0x87)
{
    // Example: record(20) starts 0x87, 0, 20, 0, and its body has a byte from 0xC1 upward at every
    // third index and lower-case letters elsewhere; for record(160) byte 2 is 0xA0.
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(i % 3 == 0 ? 0xC1 + i % 20 : 'a' + i % 26);
    out[0] = char(first);
    // The size checks keep a record shorter than 4 bytes from writing past its end; record(1) is
    // the start byte alone.
    if (size > 1)
        out[1] = 0;
    if (size > 2)
        out[2] = char(size & 0xFF);
    if (size > 3)
        out[3] = char(size >> 8);
    return out;
}

TEST(ByteStream, BlocksSplitIntoRepliesAndMessages)
{
    using M = StreamLink::Message;
    const QByteArray rec160 = record(160);
    const QByteArray rec20 = record(20);
    const QByteArray rec30 = record(30, 0x90);
    const QByteArray rec100 = record(100);
    const QByteArray rec40 = record(40);
    struct Case
    {
        const char *what;
        QList<QByteArray> blocks;
        QByteArray response;
        QList<M> messages;
    };
    // Worked cases: "7" plus a 160-byte record puts the message after 161 reply bytes. Half of a
    // 100-byte record followed by a block opening with a 40-byte record gives up the 50 bytes
    // still owed, so the message comes after 50 + 40 = 90. A header stating length 2 or 0 still
    // keeps its 4 header bytes, so the message after it lands at 4.
    const Case cases[] = {
        {"low bytes are reply", {"\x01\x02:"}, "\x01\x02:", {}},
        {"high bytes are one message with bit 7 cleared", {high("ABCDE")}, "", {{0, "ABCDE"}}},
        {"reply, then a message", {"5\r\n:" + high("MSG")}, "5\r\n:", {{4, "MSG"}}},
        {"a message, then a reply", {high("MSG") + "5:"}, "5:", {{0, "MSG"}}},
        {"one high byte that starts no record", {high("Q")}, "", {{0, "Q"}}},
        {"an empty block", {""}, "", {}},
        {"a message split over two blocks goes out as two", {high("AB"), high("CD")}, "", {{0, "AB"}, {0, "CD"}}},
        {"a record keeps its high bytes; the first high byte after it starts a message",
         {rec160 + high("HI")}, rec160, {{160, "HI"}}},
        {"a record after reply bytes joins them", {"x" + rec40 + ":"}, "x" + rec40 + ":", {}},
        {"a record after a message", {high("M") + rec40 + ":"}, rec40 + ":", {{0, "M"}}},
        {"a record split after 10 bytes ends at its stated length",
         {rec160.left(10), rec160.mid(10) + high("AB")}, rec160, {{160, "AB"}}},
        {"a record split inside its length field", {rec160.left(3), rec160.mid(3) + high("Z")}, rec160, {{160, "Z"}}},
        {"a record whose start byte ends a block", {"7" + rec160.left(1), rec160.mid(1) + high("Z")},
         "7" + rec160, {{161, "Z"}}},
        {"a record that ends with its block, then a message", {rec20, high("M") + ":"}, rec20 + ":", {{20, "M"}}},
        {"two records back to back, then a message", {rec20 + rec30 + high("M")}, rec20 + rec30, {{50, "M"}}},
        {"a block that opens with a record start begins a new record",
         {rec100.left(50), rec40 + high("M")}, rec100.left(50) + rec40, {{90, "M"}}},
        {"a header with a length below 4 ends the record after the header",
         {QByteArray("\x80\x00\x02\x00", 4) + high("AB") + "5:"}, QByteArray("\x80\x00\x02\x00", 4) + "5:",
         {{4, "AB"}}},
        {"a header with length 0", {QByteArray("\x97\xff\x00\x00", 4), high("AB")}, QByteArray("\x97\xff\x00\x00", 4),
         {{4, "AB"}}},
    };
    // A fresh link per case, since record state left over from one case would change how the next
    // one splits.
    for (const Case &c : cases) {
        StreamLink link;
        for (const QByteArray &block : c.blocks)
            link.processIncoming(block);
        EXPECT_EQ(link.buffer(), c.response) << c.what;
        EXPECT_EQ(link.messages, c.messages) << c.what;
    }
}

// Ten bytes into a 40-byte record, loader mode takes all seven following bytes, high or not, as
// reply. After it is switched off, the 30 remaining bytes still count as record, so the message
// lands after 40 + 7 = 47 bytes.
TEST(ByteStream, LoaderModeTakesEverythingAsReplyAndFreezesTheRecordState)
{
    StreamLink link;
    const QByteArray rec = record(40);
    link.processIncoming(rec.left(10));
    link.setLoaderMode(true);
    const QByteArray codes = high("ABC") + QByteArray("\x00\x01\xff\xfc", 4);
    link.processIncoming(codes);
    EXPECT_EQ(link.buffer(), rec.left(10) + codes);
    EXPECT_TRUE(link.messages.isEmpty());
    // Back out of loader mode the record goes on where it stopped.
    link.setLoaderMode(false);
    link.processIncoming(rec.mid(10) + high("M"));
    EXPECT_EQ(link.buffer(), rec.left(10) + codes + rec.mid(10));
    EXPECT_EQ(link.messages, (QList<StreamLink::Message>{{rec.size() + codes.size(), "M"}}));
}

// The command exchange of the byte-stream links, over scripted traffic.
class EchoLink : public Scripted<SerializedConnection>
{
public:
    // The loader-prompt state is a plain field, so a test can choose whether preparation switches
    // echo off.
    bool isAtLoaderPrompt() override { return atLoaderPrompt; }
    bool atLoaderPrompt = false;
};

// In these cases an echo is a reply that opens with the command and its terminator, a \r
// terminator coming back as \r\n. EO0 follows, written with a 10000 ms time-out, only when such an
// echo was cut off and the command was not EO0 itself.
TEST(ByteStreamCommand, EchoIsCutOffAndSwitchedOffOnce)
{
    struct Case
    {
        const char *what;
        QByteArray command, terminator;
        Answer answer;
        QByteArray reply;
        QList<QByteArray> written;
    };
    const Case cases[] = {
        {"an echoed command ended by \\r: the echo and its \\r\\n go", "TP", "\r", {"TP\r\n", "5:"}, "5:",
         {"TP\r", "EO0\r"}},
        {"the bare probe", "", "\r", {"\r\n:"}, ":", {"\r", "EO0\r"}},
        {"another terminator is echoed as one byte", "AB", ";", {"AB;5:"}, "5:", {"AB;", "EO0\r"}},
        {"no echo: the reply stays", "TP", "\r", {"5:"}, "5:", {"TP\r"}},
        {"a reply that only looks like part of the command", "TP", "\r", {"T:"}, "T:", {"TP\r"}},
        {"the echo of EO0 itself asks for nothing more", "EO0", "\r", {"EO0\r\n:"}, "EO0\r\n:", {"EO0\r"}},
        {"nothing sent, nothing echoed", "", "", {":"}, ":", {""}},
        {"no answer stays null", "TP", "\r", {}, QByteArray(), {"TP\r"}},
    };
    for (const Case &c : cases) {
        EchoLink link;
        // The second answer serves the EO0 follow-up and stays unused where no echo is seen.
        link.answer(c.answer).answer({"EO0\r\n:"});
        const QByteArray reply = link.command(c.command, c.terminator, 300);
        EXPECT_EQ(reply, c.reply) << c.what;
        // The unanswered case must return a null array, not merely an empty one, so nullness is
        // compared apart from content.
        EXPECT_EQ(reply.isNull(), c.reply.isNull()) << c.what;
        EXPECT_EQ(link.written, c.written) << c.what;
        if (c.written.size() > 1) {
            EXPECT_EQ(link.writeTimeouts.value(1), 10000) << c.what;
        }
    }
}

// prepareLink writes the reset bytes and then EO0, each with the 10000 ms time-out; at the loader
// prompt it writes nothing at all.
TEST(ByteStreamCommand, PrepareResetsAndSwitchesEchoOffUnlessAtTheLoaderPrompt)
{
    EchoLink link;
    link.answer({":"}).answer({":"});
    link.prepareLink();
    EXPECT_EQ(link.written, (QList<QByteArray>{"\x0F\x13\r", "EO0\r"}));
    EXPECT_EQ(link.writeTimeouts, (QList<int>{10000, 10000}));

    EchoLink atLoader;
    atLoader.atLoaderPrompt = true;
    atLoader.prepareLink();
    EXPECT_TRUE(atLoader.written.isEmpty());
}

} // namespace
