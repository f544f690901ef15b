#include "feedbed.h"
#include "printers.h"
#include "filedownloader.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>

using feedbed::BedTest;

namespace {

// Every signal of a downloader, in order: "ok PATH" or "fail CODE".
struct Outcomes
{
    explicit Outcomes(FileDownloader &downloader)
    {
        QObject::connect(&downloader, &FileDownloader::downloadSuccess, &context,
                         [this](const QString &file) { seen << QStringLiteral("ok ") + file; });
        QObject::connect(&downloader, &FileDownloader::downloadFailed, &context,
                         [this](int code) { seen << QStringLiteral("fail %1").arg(code); });
    }
    QObject context;
    QStringList seen;
};

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

QByteArray contents(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<missing>");
}

class Download : public BedTest
{
};

// Nothing is requested and nothing touched when the URL names no file or the directory is no directory.
TEST_F(Download, RefusedBeforeAnyRequest)
{
    QFile(path("plain")).open(QIODevice::WriteOnly);
    const struct
    {
        QString url;
        QString directory;
        int code;
    } cases[] = {
        {"", tempDir, FileDownloader::FileNameMissing},
        {"https://velmora.example/", tempDir, FileDownloader::FileNameMissing},
        {"https://velmora.example", tempDir, FileDownloader::FileNameMissing},
        {"https://velmora.example/dir/", path("missing"), FileDownloader::FileNameMissing},
        {"https://velmora.example/a.bin", "", FileDownloader::InvalidDirectory},
        {"https://velmora.example/a.bin", path("missing"), FileDownloader::InvalidDirectory},
        {"https://velmora.example/a.bin", path("plain"), FileDownloader::InvalidDirectory},
        {"https://velmora.example/a.bin", path("plain/"), FileDownloader::InvalidDirectory},
    };
    for (const auto &c : cases) {
        FileDownloader downloader;
        Outcomes outcomes(downloader);
        downloader.download(QUrl(c.url), c.directory);
        EXPECT_EQ(outcomes.seen, QStringList{QStringLiteral("fail %1").arg(c.code)}) << qPrintable(c.url + " " + c.directory);
        EXPECT_TRUE(downloader.filePath.isEmpty());
        EXPECT_EQ(downloader.reply, nullptr);
    }
    EXPECT_EQ(newRequests(), QStringList());
    EXPECT_EQ(QDir(tempDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The body arrives whole in the file named by the URL, in the cleaned directory; an empty body is a success.
TEST_F(Download, StoresTheBody)
{
    const QByteArray big = pattern(300000);
    feedbed::put("files/big.bin", big);
    feedbed::put("files/empty.bin", {});
    feedbed::put("files/with blank.bin", "blank");
    QDir().mkpath(path("a/b"));
    const struct
    {
        QString url;
        QString directory;
        QString expected;
        QByteArray body;
    } cases[] = {
        {"https://velmora.example/files/big.bin", path("a/b"), path("a/b/big.bin"), big},
        {"https://velmora.example/files/empty.bin", path("a//b/./../b/"), path("a/b/empty.bin"), {}},
        {"https://velmora.example/files/with%20blank.bin?x=1", path("a/b"), path("a/b/with blank.bin"), "blank"},
        {"http://velmora.example/files/big.bin", path("a"), path("a/big.bin"), big},
    };
    for (const auto &c : cases) {
        FileDownloader downloader;
        Outcomes outcomes(downloader);
        downloader.download(QUrl(c.url), c.directory);
        EXPECT_EQ(outcomes.seen, QStringList{"ok " + c.expected}) << qPrintable(c.url);
        EXPECT_EQ(downloader.filePath, c.expected);
        EXPECT_EQ(downloader.reply, nullptr);
        EXPECT_EQ(downloader.file, nullptr);
        EXPECT_EQ(contents(c.expected), c.body) << qPrintable(c.url);
    }
}

// A failed request leaves no file behind, not even the older file of the same name, which goes first. A
// redirect is not followed, and its body is not the file either.
TEST_F(Download, FailedRequestLeavesNoFile)
{
    const QString cases[] = {
        "https://velmora.example/status/404/x.bin",
        "https://velmora.example/status/500/x.bin",
        "https://velmora.example/status/302/x.bin",
        "https://untrusted.example/files/x.bin",
        "https://nowhere.example/x.bin",
        "https://velmora.example:8443/x.bin",
    };
    feedbed::put("files/x.bin", "x");
    for (const QString &url : cases) {
        QFile old(path("tmp/x.bin"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("older download");
        old.close();
        FileDownloader downloader;
        Outcomes outcomes(downloader);
        downloader.download(QUrl(url), tempDir);
        EXPECT_EQ(outcomes.seen, QStringList{"fail 1002"}) << qPrintable(url);
        EXPECT_FALSE(QFileInfo::exists(path("tmp/x.bin"))) << qPrintable(url);
        EXPECT_EQ(downloader.reply, nullptr);
    }
}

// A target that cannot be replaced (here a directory of the same name) is not written into; the last path stays.
TEST_F(Download, TargetThatCannotBeOpened)
{
    feedbed::put("files/one.bin", "1");
    QDir().mkpath(path("tmp/two.bin/inside"));
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    downloader.download(QUrl("https://velmora.example/files/one.bin"), tempDir);
    downloader.download(QUrl("https://velmora.example/files/two.bin"), tempDir);
    EXPECT_EQ(outcomes.seen, (QStringList{"ok " + path("tmp/one.bin"), "fail 1001"}));
    EXPECT_EQ(downloader.filePath, path("tmp/one.bin"));
    EXPECT_TRUE(QFileInfo(path("tmp/two.bin/inside")).isDir());
    EXPECT_EQ(newRequests().size(), 1);
}

// Nor is a file that cannot be removed although it could be written, as another user's file in a shared
// temporary directory: its owner could change it after the download. Here a file mounted over the target (in
// the bed's own mount namespace) stands for it.
TEST_F(Download, FileThatCannotBeRemovedIsNotWrittenInto)
{
    feedbed::put("files/held.bin", "downloaded");
    QFile held(path("held.bin"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    held.write("someone else's");
    held.close();
    QFile(path("tmp/held.bin")).open(QIODevice::WriteOnly);
    ASSERT_EQ(QProcess::execute("mount", {"--bind", path("held.bin"), path("tmp/held.bin")}), 0);
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    downloader.download(QUrl("https://velmora.example/files/held.bin"), tempDir);
    EXPECT_EQ(outcomes.seen, QStringList{"fail 1001"});
    EXPECT_EQ(contents(path("tmp/held.bin")), "someone else's");
    EXPECT_EQ(QProcess::execute("umount", {path("tmp/held.bin")}), 0);
}

// A body that does not fit on the disk is a failure, not a truncated file.
TEST_F(Download, FullDiskIsAFailure)
{
    feedbed::put("files/large.bin", pattern(1 << 20));
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    downloader.download(QUrl("https://velmora.example/files/large.bin"), feedbed::small());
    EXPECT_EQ(outcomes.seen, QStringList{"fail 1001"});
    EXPECT_FALSE(QFileInfo::exists(feedbed::small() + "/large.bin"));
}

// Certificate errors that nobody chooses to ignore fail the transfer; ignored ones let it go on.
TEST_F(Download, CertificateErrorsIgnoredThroughTheManager)
{
    feedbed::put("files/c.bin", "certified");
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    int warnings = 0;
    QObject::connect(downloader.manager, &QNetworkAccessManager::sslErrors, &outcomes.context,
                     [&](QNetworkReply *reply, const QList<QSslError> &errors) {
                         ++warnings;
                         EXPECT_EQ(reply, downloader.reply);
                         EXPECT_FALSE(errors.isEmpty());
                         reply->ignoreSslErrors();
                     });
    downloader.download(QUrl("https://untrusted.example/files/c.bin"), tempDir);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(outcomes.seen, QStringList{"ok " + path("tmp/c.bin")});
    EXPECT_EQ(contents(path("tmp/c.bin")), "certified");
}

// A transfer that outlasts the wait: WaitExpired once, download() returns, and the result still comes later.
TEST_F(Download, SlowTransferReportsTwice)
{
    const QByteArray body = pattern(90000);
    feedbed::put("files/slow.bin", body, true);
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    downloader.download(QUrl("https://velmora.example/files/slow.bin"), tempDir);
    EXPECT_EQ(outcomes.seen, QStringList{"fail 1050"});
    ASSERT_NE(downloader.reply, nullptr);
    EXPECT_EQ(contents(path("tmp/slow.bin")), QByteArray()) << "the body is written when it is complete";
    ASSERT_TRUE(feedbed::release("files/slow.bin"));
    ASSERT_TRUE(feedbed::release("files/slow.bin"));
    ASSERT_TRUE(feedbed::waitFor([&] { return outcomes.seen.size() == 2; }));
    EXPECT_EQ(outcomes.seen, (QStringList{"fail 1050", "ok " + path("tmp/slow.bin")}));
    EXPECT_EQ(contents(path("tmp/slow.bin")), body);
    EXPECT_EQ(downloader.reply, nullptr);
}

// A cancelled transfer ends the wait and reports nothing at all; the file keeps what was written (nothing).
TEST_F(Download, CancelledTransferIsSilent)
{
    feedbed::put("files/cancelled.bin", pattern(90000), true);
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    QNetworkReply *cancelled = nullptr;
    QTimer::singleShot(0, &outcomes.context, [&] {
        cancelled = downloader.reply;
        downloader.aborted = true;
        downloader.reply->abort();
    });
    downloader.download(QUrl("https://velmora.example/files/cancelled.bin"), tempDir);
    EXPECT_NE(cancelled, nullptr);
    EXPECT_EQ(downloader.reply, nullptr);
    EXPECT_EQ(outcomes.seen, QStringList());
    EXPECT_EQ(contents(path("tmp/cancelled.bin")), QByteArray());
    // The next download starts afresh.
    feedbed::put("files/after.bin", "after");
    downloader.download(QUrl("https://velmora.example/files/after.bin"), tempDir);
    EXPECT_EQ(outcomes.seen, QStringList{"ok " + path("tmp/after.bin")});
}

// A handler of a result may start the next download at once, inside the first one's wait.
TEST_F(Download, NextDownloadFromTheResultHandler)
{
    feedbed::put("files/first.xml", "first");
    feedbed::put("files/second.bin", "second");
    FileDownloader downloader;
    Outcomes outcomes(downloader);
    QObject::connect(&downloader, &FileDownloader::downloadSuccess, &outcomes.context, [&](const QString &file) {
        if (file.endsWith("first.xml"))
            downloader.download(QUrl("https://velmora.example/files/second.bin"), tempDir);
    });
    downloader.download(QUrl("https://velmora.example/files/first.xml"), tempDir);
    EXPECT_EQ(outcomes.seen, (QStringList{"ok " + path("tmp/first.xml"), "ok " + path("tmp/second.bin")}));
    EXPECT_EQ(downloader.filePath, path("tmp/second.bin"));
    EXPECT_EQ(contents(path("tmp/first.xml")), "first");
    EXPECT_EQ(contents(path("tmp/second.bin")), "second");
}

} // namespace
