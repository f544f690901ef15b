#pragma once

#include "filedownloader.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

class QIODevice;

// Fetches the release feed of a product suite and reads its newest release entry. Owns the updater's only
// downloader, which the window also uses afterwards to fetch the installer that the entry names; every failure
// of that downloader is forwarded as rssParseFail with the same number.
//
// The feed is an RSS-style document: the first channel that holds an item, and in it only the first item, whose
// title, version, link, pubDate, description and binary children fill the entry fields.
class RssParser : public QObject
{
    Q_OBJECT

public:
    // The parser's own failures. The downloader's codes arrive through rssParseFail as well, and overlap these:
    // 1000 and 1001 mean one thing from the parser and another from the downloader; 1002 is only ever the
    // downloader's RequestFailed.
    enum RssError {
        ItemNotFound = 1000,
        XmlOpenFailed = 1001,
        FeedNotRetrieved = 1002,
    };
    Q_ENUM(RssError)

    // Only this suite has a release feed.
    static constexpr char Suite[] = "pluvo";
    // The feed's web host is a setting of the updater (so that a test can point it at a server of its own);
    // scheme and path are fixed.
    static constexpr char SettingsOrganization[] = "Velmora";
    static constexpr char SettingsApplication[] = "velmora-updater";
    static constexpr char FeedHostKey[] = "feedHost";
    static constexpr char DefaultFeedHost[] = "velmora.example";
    static constexpr char FeedPath[] = "/sw/pub/all/rss/pluvo.xml";

    RssParser();

    // Starts fetching the suite's feed into the temporary directory; the outcome comes as rssParseSuccess or
    // rssParseFail. A suite without a feed fails at once with the downloader's FileNameMissing.
    void requestRss(const QString &product);

    // Reads a feed document into the entry fields, only those whose elements it meets; false when no channel
    // holding an item was found.
    bool readFeed(QIODevice &feed);

    // The feed's address for a suite: empty for a suite without a feed.
    static QString feedUrl(const QString &product);

    FileDownloader downloader;
    QString version;
    QString title;
    QUrl link;
    QUrl binary;
    QDateTime pubDate;
    QString description;

signals:
    void rssParseSuccess();
    void rssParseFail(int return_code);

private slots:
    void parseRss();
    void downloadFailed(int error_code);
};
