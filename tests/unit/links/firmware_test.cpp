// Firmware download over the Ethernet link against the controller simulator's loaders (ctest:
// links.EthernetLinkFirmware, a bed of its own since the enhanced loader takes seconds).
#include "ethernetbed.h"

#include "printers.h"

#include <gtest/gtest.h>

namespace {

using namespace linktest;

// Progress reports of a download, each with whether keep-alive was on at that moment.
struct Report
{
    size_t current;
    size_t max;
    bool keepAliveOn;
    bool operator==(const Report &) const = default;
};

void PrintTo(const Report &r, std::ostream *out)
{
    *out << '(' << r.current << ", " << r.max << (r.keepAliveOn ? ", keep-alive on)" : ")");
}

class Reports
{
public:
    explicit Reports(ProbedLink &link)
    {
        QObject::connect(&link, &Connection::progress, [this, &link](size_t current, size_t max) {
            list.append({current, max, link.applied().value_or(platform::AppliedKeepAlive{}).enabled});
        });
    }
    QList<Report> list;
};

// A plain image: Intel HEX-like lines, no carriage return inside.
QByteArray image(qsizetype size)
{
    QByteArray out;
    while (out.size() < size)
        out += ":10000000" + QByteArray::number(out.size(), 16).rightJustified(32, '0') + "\n";
    return out.left(size);
}

class FirmwareFixture : public EthernetLink
{
protected:
    // After every download keep-alive is on again with the command time-out, as the system applied it.
    void expectKeepAliveBackOn(const ProbedLink &link, qint64 ms, int seconds, const char *what)
    {
        EXPECT_EQ(link.keepAlive(), ms) << what;
        const auto applied = link.applied();
        ASSERT_TRUE(applied.has_value()) << what;
        EXPECT_TRUE(applied->enabled) << what;
        EXPECT_EQ(applied->idleSeconds, seconds) << what;
    }
};

using EthernetLinkFirmwareDownload = FirmwareFixture;

TEST_F(EthernetLinkFirmwareDownload, PlainImages)
{
    const auto link = connectedLink();
    Reports reports(*link);
    const QString guard = EthernetConnection::FirmwareGuard;

    // Up to 450 bytes with the terminator: one write, no progress.
    const QByteArray small = image(449);
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadFirmware(small, false)) << qPrintable(link->errorString());
    EXPECT_EQ(sim.commands(controller), (QStringList{guard, "<firmware>" + Simulator::latin1(small)}));
    EXPECT_TRUE(reports.list.isEmpty());
    expectKeepAliveBackOn(*link, 10000, 10, "small image");

    // Longer: the chunked write reports before each further chunk, counting the terminator in all; keep-alive
    // is off meanwhile.
    const QByteArray large = image(1000);
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadFirmware(large, false)) << qPrintable(link->errorString());
    EXPECT_EQ(sim.commands(controller), (QStringList{guard, "<firmware>" + Simulator::latin1(large)}));
    ASSERT_EQ(reports.list.size(), 2);
    for (const Report &r : reports.list) {
        EXPECT_EQ(r.max, 1001u);
        EXPECT_FALSE(r.keepAliveOn);
    }
    EXPECT_LE(reports.list[0].current, 450u);
    EXPECT_LE(reports.list[1].current, 900u);
    expectKeepAliveBackOn(*link, 10000, 10, "large image");

    // A loader that takes the image without a word: a bare "\r" answered by the prompt still counts. Keep-alive
    // comes back with the command time-out as it stands.
    ASSERT_TRUE(link->setTimeout(500));
    ASSERT_TRUE(sim.set(controller, QStringLiteral("firmware_silent"), {{"on", true}}));
    ASSERT_TRUE(sim.clear(controller));
    EXPECT_TRUE(link->downloadFirmware(small, false));
    EXPECT_EQ(sim.commands(controller), (QStringList{guard, "<firmware>" + Simulator::latin1(small), ""}));
    expectKeepAliveBackOn(*link, 500, 1, "silent loader");

    // A controller that answers nothing at all: the download fails, and keep-alive is on again all the same.
    ASSERT_TRUE(sim.set(controller, QStringLiteral("silence"), {{"on", true}}));
    ASSERT_TRUE(link->setTimeout(300));
    EXPECT_FALSE(link->downloadFirmware(small, false));
    expectKeepAliveBackOn(*link, 300, 1, "silent controller");
}

TEST_F(EthernetLinkFirmwareDownload, EnhancedImagesGoLineByLine)
{
    const auto link = connectedLink();
    Reports reports(*link);
    const QString guard = QString(EthernetConnection::FirmwareGuard) + EthernetConnection::EnhancedGuardSuffix;
    const auto lines = [&](const QStringList &sent) {
        QStringList list{guard};
        for (const QString &line : sent)
            list << "<firmware-line>" + line;
        return list;
    };

    struct Case
    {
        const char *what;
        QByteArray image;
        QStringList sent;
        QList<Report> progress; // the first after the first line, counting it with its '\n'
    };
    const QList<Case> cases{
        {"ending in a line feed: every line goes, the empty last one ends the loop",
         "A1\nB22\n:00000001FF\n",
         {"A1", "B22", ":00000001FF"},
         {{3, 19, false}, {7, 19, false}}},
        {"an empty line in the middle ends the transfer",
         "A1\n:00000001FF\n\nNOT SENT\n",
         {"A1", ":00000001FF"},
         {{3, 25, false}}},
        {"no line feed at all: one line, no progress", ":00000001FF", {":00000001FF"}, {}},
    };
    for (const Case &c : cases) {
        reports.list.clear();
        ASSERT_TRUE(sim.clear(controller));
        // The loader answers each line and, after the end record, its result: the final read takes that.
        EXPECT_TRUE(link->downloadFirmware(c.image, true)) << c.what << ": " << qPrintable(link->errorString());
        EXPECT_EQ(sim.commands(controller), lines(c.sent)) << c.what;
        EXPECT_EQ(reports.list, c.progress) << c.what;
        expectKeepAliveBackOn(*link, 10000, 10, c.what);
    }
}

} // namespace
