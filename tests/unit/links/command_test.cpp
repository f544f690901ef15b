// The command protocol and the downloads that every link kind inherits, over a link whose byte traffic the
// test scripts (scriptedlink.h).
#include "connection.h"

#include "printers.h"
#include "scriptedlink.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using ScriptedLink = Scripted<Connection>;

// A kind that brings neither write nor read of its own.
class BareLink : public Connection
{
public:
    // Overrides only type(), so every write and read falls to Connection's own defaults.
    BareLink() : Connection(nullptr, QStringLiteral("bare")) {}
    Type type() const override { return Unknown; }
};

// The two reads "1.2" and "5\r\n:" are joined; the reply is complete only once a piece ends in the
// prompt.
TEST(CommandProtocol, ReplyInPiecesIsReturnedWholeWithItsPrompt)
{
    ScriptedLink link;
    link.answer({"1.2", "5\r\n:"});
    const QByteArray reply = link.command("MG x", "\r", 700);
    EXPECT_EQ(reply, QByteArray("1.25\r\n:"));
    EXPECT_EQ(link.written, QList<QByteArray>{"MG x\r"});
    // Every read gets the full time-out, and the prompt ends the exchange without a further read.
    EXPECT_EQ(link.readTimeouts, (QList<int>{700, 700}));
}

// The ':' and '?' inside earlier pieces end nothing; reading goes on until a piece's last byte is
// one that ends a reply, here '>'.
TEST(CommandProtocol, OnlyTheLastByteEndsTheReply)
{
    ScriptedLink link;
    link.answer({"a:b", "?c", ">"});
    EXPECT_EQ(link.command("X", "", 10), QByteArray("a:b?c>"));
    EXPECT_EQ(link.written, QList<QByteArray>{"X"});
}

// A '?' answer comes back as a non-null reply, and the error string keeps its initial text.
TEST(CommandProtocol, RefusalIsAReplyNotAFailure)
{
    ScriptedLink link;
    link.answer({"?"});
    const QByteArray reply = link.command("XQ", "\r", 100);
    EXPECT_FALSE(reply.isNull());
    EXPECT_EQ(reply, QByteArray("?"));
    EXPECT_EQ(link.errorString(), QStringLiteral("Unknown error"));
}

// Each size is answered in two halves, except size 1, sent as one piece so no half is empty; 1 and
// 99 bytes are quoted in the error, 100 and 450 are not.
TEST(CommandProtocol, IncompleteReplyIsQuotedUpTo99Bytes)
{
    for (const qsizetype size : {qsizetype(1), qsizetype(99), qsizetype(100), qsizetype(450)}) {
        const QByteArray partial(size, 'x');
        ScriptedLink link;
        link.answer(size > 1 ? Answer{partial.left(size / 2), partial.mid(size / 2)} : Answer{partial});
        EXPECT_TRUE(link.command("MG x", "\r", 100).isNull()) << size;
        const QString expected = size <= 99 ? QStringLiteral("Received incomplete response: ") + QString::fromLatin1(partial)
                                            : QStringLiteral("Received incomplete response");
        EXPECT_EQ(link.errorString(), expected) << size;
    }
}

// The partial reply is decoded as UTF-8, so its multi-byte sequences are not quoted byte by byte.
TEST(CommandProtocol, IncompleteReplyIsDecodedAsUtf8)
{
    ScriptedLink link;
    link.answer({"\xc3\xa9t\xc3\xa9"});
    EXPECT_TRUE(link.command("MG x", "\r", 100).isNull());
    EXPECT_EQ(link.errorString(), QStringLiteral("Received incomplete response: ") + QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
}

// With no answer the command sets no error of its own: the one recorded before it remains.
TEST(CommandProtocol, SilenceKeepsTheLinksOwnError)
{
    ScriptedLink link;
    link.recordError(QStringLiteral("Read failed: timed out"));
    link.answer({});
    EXPECT_TRUE(link.command("MG x", "\r", 100).isNull());
    EXPECT_EQ(link.errorString(), QStringLiteral("Read failed: timed out"));
}

// A failed write ends the command before any read, as the empty readTimeouts shows.
TEST(CommandProtocol, RefusedWriteFailsWithoutReading)
{
    ScriptedLink link;
    link.writable = false;
    link.answer({":"});
    EXPECT_TRUE(link.command("MG x", "\r", 100).isNull());
    EXPECT_EQ(link.errorString(), QStringLiteral("Failed to write!"));
    EXPECT_TRUE(link.readTimeouts.isEmpty());
}

// Every call on a kind with only the defaults fails or reports false, and the first failing
// command sets the write error.
TEST(CommandProtocol, KindWithoutWriteOrReadFailsEveryCommand)
{
    BareLink link;
    EXPECT_EQ(link.errorString(), QStringLiteral("Unknown error"));
    EXPECT_TRUE(link.command("MG x", "\r", 100).isNull());
    EXPECT_EQ(link.errorString(), QStringLiteral("Failed to write!"));
    EXPECT_FALSE(link.isConnected());
    EXPECT_FALSE(link.setBaudRate(9600));
    EXPECT_FALSE(link.isSubscribed(UnsolicitedType::Message));
    EXPECT_FALSE(link.subscribe(UnsolicitedType::Message));
    EXPECT_TRUE(link.read(10).isNull());
    EXPECT_FALSE(link.downloadFirmware("image", true));
}

// Both "\r\n" and a lone "\n" become "\r", the last line gets one too, and a backslash closes the
// program. The read after the data waits the 10000 ms command time.
TEST(ProgramDownload, LinesAreEndedByCarriageReturnAndTheProgramByBackslash)
{
    ScriptedLink link;
    link.answer({}).answer({":"});
    EXPECT_TRUE(link.downloadProgram("DL", "#A\r\nMG 1\nEN", QByteArray()));
    EXPECT_EQ(link.written, (QList<QByteArray>{"DL\r", "#A\rMG 1\rEN\r\\"}));
    // The controller takes the download command silently: one short read shows it did.
    EXPECT_EQ(link.readTimeouts, (QList<int>{50, 10000}));
}

TEST(ProgramDownload, EmptyProgramIsALoneLineEnd)
{
    ScriptedLink link;
    link.answer({}).answer({":"});
    EXPECT_TRUE(link.downloadProgram("DL", QByteArray(), QByteArray()));
    EXPECT_EQ(link.written, (QList<QByteArray>{"DL\r", "\r\\"}));
}

// The program is checked before anything is written, so not even the download command goes out.
TEST(ProgramDownload, ProgramWithBackslashIsNotSent)
{
    ScriptedLink link;
    EXPECT_FALSE(link.downloadProgram("DL", "MG 1\r\\MG 2\r", QByteArray()));
    EXPECT_EQ(link.errorString(), QStringLiteral("Backslash character encountered in program"));
    EXPECT_TRUE(link.written.isEmpty());
}

// After a '?' to the download command, the error code is queried with MG_TC{Z10}. Spaces around
// the number are skipped, a reply spread over two reads still counts, and junk or silence yields
// 0.
TEST(ProgramDownload, RefusalReportsTheControllersErrorCode)
{
    struct Case
    {
        Answer codeReply;
        int code;
    };
    const Case cases[] = {
        {{" 7\r\n:"}, 7},
        {{"  42 \r\n", ":"}, 42},
        {{"junk\r\n:"}, 0},
        {{}, 0}, // the code query itself went unanswered
    };
    for (const Case &c : cases) {
        ScriptedLink link;
        link.answer({"?"}).answer(c.codeReply);
        EXPECT_FALSE(link.downloadProgram("DL", "MG 1\r", QByteArray()));
        EXPECT_EQ(link.written, (QList<QByteArray>{"DL\r", "MG_TC{Z10}\r"}));
        EXPECT_EQ(link.writeTimeouts.value(1), 10000);
        EXPECT_EQ(link.errorString(), QStringLiteral("Unable to download program: controller error %1").arg(c.code));
    }
}

// An answer other than '?' to the download command ends the download with no text of its own and
// no further write.
TEST(ProgramDownload, OtherAnswerToTheDownloadCommandFailsWithoutText)
{
    ScriptedLink link;
    link.answer({":"});
    EXPECT_FALSE(link.downloadProgram("DL", "MG 1\r", QByteArray()));
    EXPECT_EQ(link.written, QList<QByteArray>{"DL\r"});
    EXPECT_EQ(link.errorString(), QStringLiteral("Unknown error"));
}

// The data's read gets only "partial" and fails; a backslash and a line end are then written, and
// owesReplies() reports their answer as still due.
TEST(ProgramDownload, UnansweredTransferFails)
{
    ScriptedLink link;
    link.answer({}).answer({"partial"});
    EXPECT_FALSE(link.downloadProgram("DL", "MG 1\r", QByteArray()));
    EXPECT_EQ(link.errorString(), QStringLiteral("Received incomplete response: partial"));
    // The controller may still be in its download mode: the download's end takes it back to its commands.
    EXPECT_EQ(link.written, (QList<QByteArray>{"DL\r", "MG 1\r\\", "\\\r"}));
    EXPECT_TRUE(link.owesReplies());
}

// The command is QD, the name, "[],", the start, a comma and the end; a start and end both 0 leave
// the end empty, and the largest qulonglong is written out in full.
TEST(ArrayDownload, CommandNamesTheRangeAndTheDataEndWithLineEndAndBackslash)
{
    struct Case
    {
        QByteArray name;
        qulonglong start, end;
        QByteArray command;
    };
    const Case cases[] = {
        {"speeds", 0, 0, "QDspeeds[],0,\r"},
        {"speeds", 2, 5, "QDspeeds[],2,5\r"},
        {"big", 0, std::numeric_limits<qulonglong>::max(), "QDbig[],0,18446744073709551615\r"},
        {"a%1b", 3, 4, "QDa%1b[],3,4\r"}, // the name is taken as it stands
    };
    for (const Case &c : cases) {
        ScriptedLink link;
        link.answer({}).answer({":"});
        EXPECT_TRUE(link.downloadArray(c.name, "1,2\r3", c.start, c.end));
        EXPECT_EQ(link.written, (QList<QByteArray>{c.command, QByteArray("1,2\r3\r\\")}));
        // The first read, after the command, is the short 50 ms check.
        EXPECT_EQ(link.readTimeouts.value(0), 50);
    }
}

TEST(ArrayDownload, AnsweredCommandOrUnansweredDataFails)
{
    ScriptedLink refused;
    refused.answer({"?"});
    EXPECT_FALSE(refused.downloadArray("a", "1", 0, 0));
    EXPECT_EQ(refused.written.size(), 1);
    EXPECT_EQ(refused.errorString(), QStringLiteral("Unknown error"));

    // The controller took the download command: the data's end, whatever became of it, takes it back to its
    // commands, and what it answers to that is owed.
    ScriptedLink silent;
    silent.answer({}).answer({});
    EXPECT_FALSE(silent.downloadArray("a", "1", 0, 0));
    // Unlike the program download, the ending written here is a line end, a backslash and another
    // line end.
    EXPECT_EQ(silent.written, (QList<QByteArray>{"QDa[],0,\r", "1\r\\", "\r\\\r"}));
    EXPECT_TRUE(silent.owesReplies());
}

// When the image write goes unanswered, a bare "\r" is written and its answer counts instead; only
// when both are silent does the write fail.
TEST(FirmwareWrite, ImageOrAFollowingBareLineEndMustBeAnswered)
{
    ScriptedLink answered;
    answered.answer({":"});
    EXPECT_TRUE(answered.writeFirmware("IMAGE"));
    EXPECT_EQ(answered.written, QList<QByteArray>{"IMAGE\r"});

    ScriptedLink late;
    late.answer({}).answer({":"});
    EXPECT_TRUE(late.writeFirmware("IMAGE"));
    EXPECT_EQ(late.written, (QList<QByteArray>{"IMAGE\r", "\r"}));

    ScriptedLink silent;
    EXPECT_FALSE(silent.writeFirmware("IMAGE"));
    EXPECT_EQ(silent.written.size(), 2);

    // The default firmware download is the plain write, whatever the flag says.
    ScriptedLink enhanced;
    enhanced.answer({":"});
    EXPECT_TRUE(enhanced.downloadFirmware("IMAGE", true));
    EXPECT_EQ(enhanced.written, QList<QByteArray>{"IMAGE\r"});
}

TEST(LinkTimeouts, SetTimeoutSetsBothAndTheDownloadsUseIt)
{
    ScriptedLink link;
    EXPECT_EQ(link.commandTime(), 10000);
    EXPECT_EQ(link.connectTime(), 1000);
    EXPECT_TRUE(link.setTimeout(0));
    EXPECT_EQ(link.commandTime(), 0);
    EXPECT_EQ(link.connectTime(), 0);

    // A time-out past what a socket wait takes stays the longest wait, never "for ever".
    EXPECT_TRUE(link.setTimeout(5000000000ull));
    EXPECT_EQ(link.connectTime(), 5000000000ll);
    link.answer({}).answer({":"});
    EXPECT_TRUE(link.downloadProgram("DL", "MG 1", QByteArray()));
    EXPECT_EQ(link.readTimeouts.value(1), std::numeric_limits<int>::max());
}

TEST(LinkTimeouts, ClampKeepsEveryTimeoutFinite)
{
    // Negatives clamp to 0 and values past INT_MAX clamp to INT_MAX; values between pass through
    // unchanged.
    EXPECT_EQ(clampTimeout(-5), 0);
    EXPECT_EQ(clampTimeout(0), 0);
    EXPECT_EQ(clampTimeout(1234), 1234);
    EXPECT_EQ(clampTimeout(std::numeric_limits<qint64>::max()), std::numeric_limits<int>::max());
}

} // namespace
