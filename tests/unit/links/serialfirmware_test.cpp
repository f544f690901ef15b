// Firmware downloads over the serial link against the simulator's serial controller (ctest: links.SerialFirmware,
// with the modem-line library preloaded): Intel HEX through the firmware commands, other images through the line
// loader, and the binary loader with its result codes.
#include "serialbed.h"

#include "printers.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using namespace linktest;

using Reports = QList<QPair<size_t, size_t>>;

class SerialFirmware : public SerialBed
{
protected:
    // The controller back as after power-up, without its echo.
    void restartController()
    {
        ASSERT_TRUE(sim.set(tty, QStringLiteral("restart")));
        ASSERT_TRUE(sim.set(tty, QStringLiteral("echo"), {{"on", false}}));
        ASSERT_TRUE(sim.clear(tty));
    }

    // What the controller took after the reset that opens every line or binary transfer.
    QStringList preparedThen(const QStringList &rest)
    {
        return QStringList{QString(), QStringLiteral("\x0F\x13"), QStringLiteral("EO0"), guard} + rest;
    }

    const QString guard = QString::fromLatin1(SerializedConnection::firmwareGuard());
};

TEST_F(SerialFirmware, HexImagesGoLineByLineThroughTheFirmwareCommands)
{
    ProbedSerial *link = openLink();
    Progress progress(*link);
    const QByteArray a = ":10000000000102030405060708090A0B0C0D0E0F78";
    const QByteArray b = ":0400100010111213A6";
    const QByteArray end = ":00000001FF";
    struct Case
    {
        const char *what;
        QByteArray image;
        Reports reports;
    };
    const Case cases[] = {
        {"lines ended by \\r\\n: progress ends at the size", a + "\r\n" + b + "\r\n" + end + "\r\n",
         {{45, 79}, {66, 79}, {79, 79}}},
        {"lines ended by \\n as written on this platform; an empty line is skipped and reports nothing",
         a + "\n\n" + b + "\n" + end, {{44, 76}, {64, 76}, {75, 76}}},
    };
    for (const Case &c : cases) {
        progress.reports.clear();
        ASSERT_TRUE(sim.clear(tty));
        QElapsedTimer timer;
        timer.start();
        // Even a plain download of an image that begins with ':' goes the HEX way.
        EXPECT_TRUE(link->downloadFirmware(c.image, false)) << c.what;
        EXPECT_EQ(sim.commands(tty), (QStringList{"RJ1", "FUC", "FUH" + a, "FUH" + b, "FUH" + end, "RJ0"})) << c.what;
        EXPECT_EQ(progress.reports, c.reports) << c.what;
        // The controller gets its time to take the firmware up.
        EXPECT_GE(timer.elapsed(), 4000) << c.what;
    }
}

TEST_F(SerialFirmware, HexLineThatIsNoRecordStopsTheDownload)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(sim.clear(tty));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(link->downloadFirmware(":0400100010111213A6\r\nS1130000\r\n:00000001FF\r\n", false));
    EXPECT_EQ(sim.commands(tty), (QStringList{"RJ1", "FUC", "FUH:0400100010111213A6"}));
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_EQ(link->errorString(), QStringLiteral("Firmware image holds a line that is not Intel HEX"));
}

// An image for the line loader: Motorola S-records, the last one ending the image.
const QByteArray SRecords = "S00600004844521B\nS1130000285F245F2212226A000424290008237C2A\nS9030000FC\n";

TEST_F(SerialFirmware, OtherImagesGoToTheLineLoaderAtTwoStopBits)
{
    ProbedSerial *link = openLink();
    Progress progress(*link);
    ASSERT_TRUE(sim.clear(tty));
    // The controller takes lines only at two stop bits; it answers the last one.
    EXPECT_TRUE(link->downloadFirmware(SRecords, false)) << qPrintable(link->errorString());
    EXPECT_EQ(sim.commands(tty), preparedThen({"<firmware-line>S00600004844521B",
                                               "<firmware-line>S1130000285F245F2212226A000424290008237C2A",
                                               "<firmware-line>S9030000FC"}));
    // The empty piece after the last line feed is no line; the last report is the image's size.
    EXPECT_EQ(progress.reports, (Reports{{17, 71}, {60, 71}, {71, 71}}));
    EXPECT_EQ(lineStopBits(), 1);
    EXPECT_TRUE(link->watch()->isActive());
}

TEST_F(SerialFirmware, LineLoaderWithoutAFinalAnswerAsksForThePrompt)
{
    ProbedSerial *link = openLink();
    // After the lines, a bare line end: a controller back at its prompt answers it, one that fell silent does not.
    const struct
    {
        const char *what;
        const char *how;
        QJsonObject parameters;
        bool ok;
    } cases[] = {
        {"no result, then the prompt", "firmware_silent", {{"on", true}}, true},
        {"silent after the last line", "firmware_fail", {{"after", 3}, {"how", "silent"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        restartController();
        ASSERT_TRUE(sim.set(tty, QString::fromLatin1(c.how), c.parameters));
        EXPECT_EQ(link->downloadFirmware(SRecords, false), c.ok) << qPrintable(link->errorString());
        const QStringList commands = sim.commands(tty);
        EXPECT_EQ(commands.size(), 8);
        EXPECT_EQ(commands.value(6), QStringLiteral("<firmware-line>S9030000FC"));
        EXPECT_EQ(commands.value(7), QString());
        EXPECT_EQ(lineStopBits(), 1);
    }
}

TEST_F(SerialFirmware, LineLoaderGivesUpOnAPortThatPassesNothingOn)
{
    ProbedSerial *link = openLink();
    link->setLineWait(300);
    // The controller stops reading once it is in its loader: the pty fills up and the port keeps the rest.
    ASSERT_TRUE(sim.set(tty, QStringLiteral("stall"), {{"on", true}, {"at_loader", true}}));
    QByteArray image;
    while (image.size() < 256 * 1024)
        image += "S1130000285F245F2212226A000424290008237C2A\n";
    EXPECT_FALSE(link->downloadFirmware(image, false));
    EXPECT_EQ(link->errorString(), QStringLiteral("Serial port did not pass the firmware on"));
    // Stop bits and port watch as before.
    EXPECT_EQ(lineStopBits(), 1);
    EXPECT_TRUE(link->watch()->isActive());
    EXPECT_EQ(link->serialPort()->bytesToWrite(), 0);
}

// A binary image with bytes of every kind, the controller's record and prompt bytes among them.
QByteArray binaryImage(qsizetype size)
{
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        image[i] = char((i * 37 + 11) & 0xFF);
    image[0] = ':';
    return image;
}

TEST_F(SerialFirmware, BinaryLoaderTakesTheImageInChunksAt115200)
{
    ProbedSerial *link = openLink();
    Progress progress(*link);
    // The link runs at 9600; the image goes at the loader's speed, which the controller insists on.
    ASSERT_TRUE(link->setBaudRate(9600));
    ASSERT_TRUE(sim.clear(tty));
    const QByteArray image = binaryImage(1000);
    // An image that begins with ':' goes to the binary loader when the flag says so.
    EXPECT_TRUE(link->downloadFirmware(image, true)) << qPrintable(link->errorString());
    EXPECT_EQ(sim.commands(tty),
              preparedThen({"<loader-open>", "<loader-load>", "<loader-size>1000", "<binary>" + Simulator::latin1(image),
                            "<loader-finish-81>", "<loader-finish-82>", "<loader-finish-83>", "<loader-finish-84>"}));
    EXPECT_EQ(progress.reports, (Reports{{384, 1004}, {768, 1004}, {1000, 1004}}));
    EXPECT_EQ(lineBaud(), 9600);
    EXPECT_FALSE(link->inLoaderMode());

    // From the loader prompt the controller needs no reset first.
    restartController();
    ASSERT_TRUE(sim.set(tty, QStringLiteral("loader_prompt"), {{"on", true}}));
    EXPECT_TRUE(link->downloadFirmware(image.left(10), true)) << qPrintable(link->errorString());
    EXPECT_EQ(sim.commands(tty).mid(0, 3), (QStringList{QString(), guard, "<loader-open>"}));
}

TEST_F(SerialFirmware, BinaryLoaderResultCodes)
{
    ProbedSerial *link = openLink();
    struct Case
    {
        const char *what;
        QJsonObject script;
        bool ok;
        const char *error; // the last error afterwards; null: not looked at
    };
    const auto answers = [](std::initializer_list<QJsonArray> list) {
        QJsonArray out;
        for (const QJsonArray &a : list)
            out.append(a);
        return out;
    };
    const Case cases[] = {
        {"codes 0 and -4 in one answer", {{"open", QJsonArray{0, -4}}}, false, "The requested write operation failed"},
        {"code 2 is no failure", {{"load", QJsonArray{2}}}, true, "Loader returned unknown error"},
        {"a refused size", {{"size", QJsonArray{-1}}}, false, "The requested data size is too big"},
        {"a failure during the image", {{"data", QJsonObject{{"after", 500}, {"codes", QJsonArray{-6}}}}}, false,
         "The requested write operation was aborted because the flash is not erased"},
        {"busy a while after the image", {{"end", answers({{1}, {1}, {1}, {0}})}}, true, nullptr},
        {"a failing finishing step", {{"finish", answers({{0}, {-7}})}}, false,
         "The configured timeout period elapsed while waiting for the next byte in the current field"},
        {"a code below the table", {{"open", QJsonArray{-8}}}, false, "Loader returned unknown error"},
        {"a wrong greeting after the loader", {{"final", "X\r\n:"}}, false, "Unexpected data from controller!"},
        {"a loader that never answers", {{"open", QJsonValue()}}, false, "No answer from the firmware loader"},
    };
    const QByteArray image = binaryImage(1000);
    for (const Case &c : cases) {
        restartController();
        ASSERT_TRUE(link->setBaudRate(9600)) << c.what;
        QJsonObject script = c.script;
        script.insert(QStringLiteral("reset"), true);
        ASSERT_TRUE(sim.set(tty, QStringLiteral("loader"), script)) << c.what;
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(link->downloadFirmware(image, true), c.ok) << c.what;
        if (c.error) {
            EXPECT_EQ(link->errorString(), QString::fromLatin1(c.error)) << c.what;
        }
        // However it ended: out of loader mode, nothing of the loader left as reply, the former speed back, and
        // within a bounded time even when the loader fell silent.
        EXPECT_FALSE(link->inLoaderMode()) << c.what;
        EXPECT_TRUE(link->pendingReply().isEmpty()) << c.what;
        EXPECT_EQ(lineBaud(), 9600) << c.what;
        EXPECT_LT(timer.elapsed(), 15000) << c.what;
    }
}

TEST_F(SerialFirmware, ImageTooLargeForTheSizeFieldIsRefusedBeforeAnythingIsSent)
{
    ProbedSerial *link = openLink();
    ASSERT_TRUE(link->isConnected());
    ASSERT_TRUE(sim.clear(tty));
    EXPECT_FALSE(link->downloadFirmware(QByteArray(16 * 1024 * 1024, 'x'), true));
    EXPECT_EQ(link->errorString(), QStringLiteral("Firmware image too large for the loader (16 MiB or more)"));
    EXPECT_TRUE(sim.received(tty).isEmpty());
}

} // namespace
