/*
 * Connects the updater tests to the release-feed bed, whose locations come from environment
 * variables. put and remove manage the files the servers serve, release lets a slow file go on,
 * and requests reads the servers' request log. BedTest::SetUp skips the test outside a bed, gives
 * it a scratch directory, points TMPDIR there and clears the feed host; TearDown undoes both. It
 * also records the request count so newRequests can slice off earlier lines.
 */
#include "feedbed.h"

#include "rssparser.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTcpSocket>
#include <QTest>

namespace feedbed {

bool present()
{
    return !root().isEmpty();
}

QString root()
{
    return qEnvironmentVariable("FEEDBED_ROOT");
}

QString small()
{
    return qEnvironmentVariable("FEEDBED_SMALL");
}

static QString wwwFile(const QString &path)
{
    return qEnvironmentVariable("FEEDBED_WWW") + QLatin1Char('/') + path;
}

void put(const QString &path, const QByteArray &body, bool slow)
{
    const QString file = wwwFile(path);
    // Creates missing parent directories, so a nested path such as "files/x.bin" can be written
    // first time.
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(file);
    out.write(body);
    // The ".slow" file beside the body marks it as slow; removing it otherwise turns an earlier
    // slow put of the same path back to a normal one.
    QFile marker(file + QLatin1String(".slow"));
    if (slow)
        EXPECT_TRUE(marker.open(QIODevice::WriteOnly));
    else
        marker.remove();
}

void remove(const QString &path)
{
    QFile::remove(wwwFile(path));
    QFile::remove(wwwFile(path) + QLatin1String(".slow"));
}

bool release(const QString &path)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 80);
    if (!socket.waitForConnected(10000))
        return false;
    // HTTP/1.0 makes the server close the connection after answering, which ends the read loop
    // below.
    socket.write("GET /release/" + path.toUtf8() + " HTTP/1.0\r\nHost: velmora.example\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(10000))
        answer += socket.readAll();
    // Only a 200 status line counts as released.
    return answer.startsWith("HTTP/1.0 200") || answer.startsWith("HTTP/1.1 200");
}

QStringList requests()
{
    QFile log(root() + QLatin1String("/requests.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the piece after the final newline, so the count equals the number of
    // requests; a missing log gives an empty list.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void setFeedHost(const QString &host)
{
    QSettings settings(QLatin1String(RssParser::SettingsOrganization), QLatin1String(RssParser::SettingsApplication));
    if (host.isEmpty())
        settings.remove(QLatin1String(RssParser::FeedHostKey));
    else
        settings.setValue(QLatin1String(RssParser::FeedHostKey), host);
    settings.sync();
}

QByteArray feed(const QString &title, const QString &version, const QString &link, const QString &binary)
{
    QByteArray item;
    // Empty fields are skipped: feed("Pluvo 2.0", "2.0", link, "") has no binary element.
    const auto add = [&item](const char *name, const QString &text) {
        if (!text.isEmpty())
            item += QByteArray("<") + name + ">" + text.toUtf8() + "</" + name + ">";
    };
    add("title", title);
    add("version", version);
    add("link", link);
    add("binary", binary);
    return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>Pluvo releases</title>"
           "<link>https://velmora.example/</link><item>"
           + item + "</item></channel></rss>\n";
}

QByteArray installer(const QString &marker)
{
    // Written whole, then renamed: the marker appears complete or not at all.
    return "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker.toUtf8() + ".part' && mv '" + marker.toUtf8() + ".part' '"
           + marker.toUtf8() + "'\n";
}

bool waitFor(const std::function<bool()> &condition, int ms)
{
    return QTest::qWaitFor(condition, ms);
}

void BedTest::SetUp()
{
    if (!present())
        GTEST_SKIP() << "needs the release-feed bed: run through ctest (tests/net/feedbed.py)";
    scratch = std::make_unique<QTemporaryDir>(root() + QLatin1String("/test-XXXXXX"));
    ASSERT_TRUE(scratch->isValid());
    // Saved before setTempDir overwrites it, so TearDown can restore it.
    savedTmpDir = qgetenv("TMPDIR");
    setTempDir(path(QStringLiteral("tmp")));
    QDir().mkpath(tempDir);
    // Clears any feed host a previous test left behind.
    setFeedHost({});
    // Counted after all setup, so newRequests shows only this test's own requests.
    requestsBefore = int(requests().size());
}

void BedTest::TearDown()
{
    if (!present())
        return;
    qputenv("TMPDIR", savedTmpDir);
    setFeedHost({});
}

void BedTest::setTempDir(const QString &dir)
{
    tempDir = dir;
    qputenv("TMPDIR", dir.toLocal8Bit());
}

QStringList BedTest::newRequests() const
{
    // For example, 5 lines at SetUp and 7 now gives the last 2.
    return requests().mid(requestsBefore);
}

} // namespace feedbed
