#include "rssparser.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QXmlStreamReader>

RssParser::RssParser()
{
    connect(&downloader, &FileDownloader::downloadFailed, this, &RssParser::downloadFailed);
}

QString RssParser::feedUrl(const QString &product)
{
    if (product.toLower() != QLatin1String(Suite))
        return {};
    const QSettings settings{QLatin1String(SettingsOrganization), QLatin1String(SettingsApplication)};
    const QString host = settings.value(QLatin1String(FeedHostKey), QLatin1String(DefaultFeedHost)).toString();
    return QLatin1String("https://") + host + QLatin1String(FeedPath);
}

void RssParser::requestRss(const QString &product)
{
    // Not a unique connection: parseRss takes it down again, so that the installer that follows is not parsed.
    connect(&downloader, &FileDownloader::downloadSuccess, this, &RssParser::parseRss);
    downloader.download(QUrl(feedUrl(product), QUrl::TolerantMode),
                        QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

void RssParser::parseRss()
{
    disconnect(&downloader, &FileDownloader::downloadSuccess, this, &RssParser::parseRss);
    QFile feed(downloader.filePath);
    if (!feed.open(QIODevice::ReadOnly | QIODevice::Text)) {
        emit rssParseFail(XmlOpenFailed);
        return;
    }
    if (readFeed(feed))
        emit rssParseSuccess();
    else
        emit rssParseFail(ItemNotFound);
}

bool RssParser::readFeed(QIODevice &feed)
{
    QXmlStreamReader xml(&feed);
    xml.setNamespaceProcessing(true);

    // The search descends into every element it meets until it finds a channel, and gives up at the first end
    // tag, end of document or error: a channel is found below any number of enclosing elements, but not after a
    // sibling element that has closed. After a channel without an item the search resumes behind it.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("channel"))
            continue;
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("item")) {
                xml.skipCurrentElement();
                continue;
            }
            // The item ends at its end tag or at the first error; what was read up to there counts.
            while (xml.readNextStartElement()) {
                const auto name = xml.name();
                if (name == QLatin1String("title"))
                    title = xml.readElementText();
                else if (name == QLatin1String("version"))
                    version = xml.readElementText();
                else if (name == QLatin1String("link"))
                    link = QUrl(xml.readElementText(), QUrl::TolerantMode);
                else if (name == QLatin1String("pubDate"))
                    pubDate = QDateTime::fromString(xml.readElementText(), Qt::TextDate);
                else if (name == QLatin1String("description"))
                    description = xml.readElementText();
                else if (name == QLatin1String("binary"))
                    binary = QUrl(xml.readElementText(), QUrl::TolerantMode);
                else
                    xml.skipCurrentElement();
            }
            return true;
        }
    }
    return false;
}

void RssParser::downloadFailed(int error_code)
{
    emit rssParseFail(error_code);
}
