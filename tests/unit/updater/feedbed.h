#pragma once

// The release-feed bed (tests/net/feedbed.py) as the updater's tests see it: HTTPS servers for velmora.example
// (trusted) and untrusted.example (certificate of an authority nobody trusts), plain HTTP for velmora.example,
// all serving the files below www. ctest runs the tests that need it inside the bed; run directly, outside a bed,
// they are skipped.

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace feedbed {

bool present();
QString root();
// A file system of 64 KiB, for downloads that find the disk full.
QString small();

// Puts a file where the servers serve it as /path; a slow file comes in three pieces, each further one after
// release(path).
void put(const QString &path, const QByteArray &body, bool slow = false);
void remove(const QString &path);
bool release(const QString &path);
// Every request the servers have answered so far, as "scheme://host:port/path".
QStringList requests();

// The feed host setting of the updater; an empty host removes the setting.
void setFeedHost(const QString &host);

// A feed with one item; empty fields are left out.
QByteArray feed(const QString &title, const QString &version, const QString &link, const QString &binary);
// An installer that writes the path it was started by into marker.
QByteArray installer(const QString &marker);

// Turns the event loop until the condition holds or ms have passed.
bool waitFor(const std::function<bool()> &condition, int ms = 60000);

inline constexpr char FeedPath[] = "sw/pub/all/rss/pluvo.xml";

// Each test gets a scratch directory of its own, which is also the temporary directory of the code under test,
// and starts with the default feed host and only the requests it makes itself in view.
class BedTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Requests made since the test began.
    QStringList newRequests() const;
    QString path(const QString &name) const { return scratch->path() + QLatin1Char('/') + name; }
    // Points the temporary directory somewhere else.
    void setTempDir(const QString &dir);

    std::unique_ptr<QTemporaryDir> scratch;
    QString tempDir;
    int requestsBefore = 0;

private:
    QByteArray savedTmpDir;
};

} // namespace feedbed
