/*
 * Tests RssParser in two ways. Table-driven cases feed in-memory documents to readFeed and check
 * which channel and item it picks and which fields it fills. Fixture tests drive requestRss end to
 * end against the feedbed bed, whose put and remove decide the feed file at FeedPath and whose
 * request log shows what was fetched. run() records the parser's signals in order, and the
 * expected failure codes are the parser's own 1000 or those it forwards from FileDownloader.
 */
#include "feedbed.h"
#include "printers.h"
#include "rssparser.h"

#include <QBuffer>
#include <QFile>

using feedbed::BedTest;

namespace {

// A flat copy of the parser's public result fields, so one comparison covers a whole parse; a
// default Entry is all empty, which is what a parser that met no field holds.
struct Entry
{
    QString title;
    QString version;
    QString link;
    QString binary;
    QString description;
    QString pubDate; // ISO form, empty for an invalid date-time
};

// URLs go through toString, so an unset QUrl compares as an empty string, and an unparsed or
// invalid pubDate becomes empty as well.
Entry entryOf(const RssParser &parser)
{
    return {parser.title, parser.version, parser.link.toString(), parser.binary.toString(), parser.description,
            parser.pubDate.isValid() ? parser.pubDate.toString(Qt::ISODate) : QString()};
}

// EXPECT rather than ASSERT, so every mismatching field of a case is reported, each tagged with
// the case name.
void expectEntry(const Entry &got, const Entry &want, const char *name)
{
    EXPECT_EQ(got.title, want.title) << name;
    EXPECT_EQ(got.version, want.version) << name;
    EXPECT_EQ(got.link, want.link) << name;
    EXPECT_EQ(got.binary, want.binary) << name;
    EXPECT_EQ(got.description, want.description) << name;
    EXPECT_EQ(got.pubDate, want.pubDate) << name;
}

// The buffer is opened read-only before readFeed sees it, and readFeed's return value is passed on
// unchanged as the found flag the cases compare.
bool read(RssParser &parser, const QByteArray &document)
{
    QBuffer buffer;
    buffer.setData(document);
    buffer.open(QIODevice::ReadOnly);
    return parser.readFeed(buffer);
}

// Which channel and item a document yields, and what of it is read.
TEST(FeedDocument, SearchRule)
{
    // Each case is a document, whether readFeed reports an item, and the fields the parser holds
    // afterwards.
    const struct
    {
        const char *name;
        QByteArray document;
        // Set by the channel search, e.g. an empty or closed element before the channel gives
        // false, while text, comments and processing instructions before it still give true.
        bool found;
        // Cases that find nothing still expect every field empty; a found item whose pubDate is in
        // RFC 822 form also expects an empty pubDate, since that form does not parse.
        Entry entry;
    } cases[] = {
        {"channel inside the document element, item after the channel's own children",
         "<?xml version='1.0'?><rss><channel><title>Channel</title><link>https://c/</link><description>C</description>"
         "<item><title>Pluvo 2.1</title><version>2.1</version><link>https://velmora.example/notes/2.1</link>"
         "<pubDate>Tue Mar 4 10:20:30 2025</pubDate><description>Fixes</description>"
         "<binary>https://velmora.example/files/pluvo-2.1.run</binary></item></channel></rss>",
         true,
         {"Pluvo 2.1", "2.1", "https://velmora.example/notes/2.1", "https://velmora.example/files/pluvo-2.1.run", "Fixes",
          "2025-03-04T10:20:30"}},
        {"channel below several enclosing elements", "<a><b><c><channel><item><version>3</version></item></channel></c></b></a>",
         true, {"", "3", "", "", "", ""}},
        {"empty element before the channel", "<rss><meta/><channel><item><version>1</version></item></channel></rss>",
         false, {}},
        {"closed element before the channel",
         "<rss><head><x>1</x></head><channel><item><version>1</version></item></channel></rss>", false, {}},
        {"text and comments before the channel",
         "<rss>text<!-- note --><?pi x?><channel>more<item><version>4</version></item></channel></rss>", true,
         {"", "4", "", "", "", ""}},
        {"channel without item, then a channel with one",
         "<rss><channel><title>Old</title></channel><channel><item><title>Second</title></item></channel></rss>",
         true, {"Second", "", "", "", "", ""}},
        {"only the first item counts",
         "<rss><channel><item><title>First</title></item><item><title>Later</title><version>9</version></item>"
         "</channel></rss>",
         true, {"First", "", "", "", "", ""}},
        {"prefixed known element",
         "<rss xmlns:v='urn:velmora'><channel><item><v:link>https://velmora.example/n</v:link>"
         "<v:binary>https://velmora.example/b.run</v:binary></item></channel></rss>",
         true, {"", "", "https://velmora.example/n", "https://velmora.example/b.run", "", ""}},
        {"capitalised item is skipped", "<rss><channel><Item><title>No</title></Item></channel></rss>", false, {}},
        {"capitalised children are skipped",
         "<rss><channel><item><Title>No</Title><VERSION>0</VERSION><title>Yes</title></item></channel></rss>", true,
         {"Yes", "", "", "", "", ""}},
        {"capitalised channel is entered, not used",
         "<rss><Channel><item><title>No</title></item></Channel></rss>", false, {}},
        {"unknown children are skipped whole",
         "<rss><channel><item><extra><title>No</title><version>0</version></extra><version>5</version></item>"
         "</channel></rss>",
         true, {"", "5", "", "", "", ""}},
        {"item without children", "<rss><channel><item/></channel></rss>", true, {}},
        {"RFC 822 date is an invalid date-time",
         "<rss><channel><item><pubDate>Tue, 04 Mar 2025 10:20:30 GMT</pubDate></item></channel></rss>", true, {}},
        {"child element inside a field ends the item with what was read",
         "<rss><channel><item><title>T</title><version>1<b>x</b>2</version><binary>https://late/b</binary></item>"
         "</channel></rss>",
         true, {"T", "1", "", "", "", ""}},
        {"broken markup inside the item", "<rss><channel><item><title>T</title><version>2</vers><link>x</link>", true,
         {"T", "2", "", "", "", ""}},
        {"no channel", "<rss><item><title>T</title></item></rss>", false, {}},
        {"empty document", "", false, {}},
        {"not XML", "Pluvo 2.1 is out", false, {}},
    };
    for (const auto &c : cases) {
        // A fresh parser for each case, since a parser keeps fields from an earlier parse that the
        // next one does not meet.
        RssParser parser;
        EXPECT_EQ(read(parser, c.document), c.found) << c.name;
        expectEntry(entryOf(parser), c.entry, c.name);
    }
}

// A parse assigns only the fields whose elements it meets.
TEST(FeedDocument, KeepsFieldsNotMet)
{
    RssParser parser;
    ASSERT_TRUE(read(parser, "<rss><channel><item><title>A</title><version>1</version><binary>https://x/a</binary>"
                             "<pubDate>Tue Mar 4 10:20:30 2025</pubDate></item></channel></rss>"));
    // The second document sets only version, so title, binary and pubDate from the first parse
    // remain and link and description stay empty.
    ASSERT_TRUE(read(parser, "<rss><channel><item><version>2</version></item></channel></rss>"));
    expectEntry(entryOf(parser), {"A", "2", "", "https://x/a", "", "2025-03-04T10:20:30"}, "second parse");
}

// Gets path, setTempDir and newRequests from BedTest.
class Feed : public BedTest
{
};

// Events of a parser, in order: "success" or "fail CODE".
QStringList run(RssParser &parser, const QString &suite)
{
    // The events must arrive during requestRss itself, because the list is returned as soon as
    // that call ends.
    QStringList seen;
    // Owns the two connections and dies at return, so the lambdas holding seen by reference cannot
    // run after seen is gone.
    QObject context;
    QObject::connect(&parser, &RssParser::rssParseSuccess, &context, [&] { seen << "success"; });
    QObject::connect(&parser, &RssParser::rssParseFail, &context, [&](int code) { seen << QString("fail %1").arg(code); });
    parser.requestRss(suite);
    return seen;
}

// Only the suite "pluvo", in any letter case, has a feed; other names fail without a request.
TEST_F(Feed, SuiteNames)
{
    feedbed::put(feedbed::FeedPath, feedbed::feed("Pluvo 3", "3.0", "", "https://velmora.example/p.run"));
    for (const char *suite : {"pluvo", "PLUVO", "pLuVo"}) {
        RssParser parser;
        EXPECT_EQ(run(parser, suite), QStringList{"success"}) << suite;
        EXPECT_EQ(parser.version, "3.0");
        // The feed file lands in the temp directory under the URL's file name, lowercased whatever
        // the suite's spelling.
        EXPECT_EQ(parser.downloader.filePath, path("tmp/pluvo.xml"));
    }
    // The request log writes the port out, although feedUrl leaves the default port away.
    const QString feedRequest = "https://velmora.example:443/sw/pub/all/rss/pluvo.xml";
    // One request per spelling, all to the same lowercase path.
    EXPECT_EQ(newRequests(), (QStringList{feedRequest, feedRequest, feedRequest}));

    // The count is taken now so that the check below shows that none of the rejected names fetched
    // anything.
    const int before = int(feedbed::requests().size());
    // Near misses: empty, a longer name, a trailing space, a shorter name, a prefix, and an
    // unrelated suite.
    for (const char *suite : {"", "pluvox", "pluvo ", "pluv", "xpluvo", "corvane"}) {
        RssParser parser;
        EXPECT_EQ(run(parser, suite), QStringList{"fail 1000"}) << suite;
    }
    EXPECT_EQ(feedbed::requests().size(), before);
}

// The feed host is a setting; scheme and path stay.
TEST_F(Feed, HostFromTheSettings)
{
    EXPECT_EQ(RssParser::feedUrl("pluvo"), "https://velmora.example/sw/pub/all/rss/pluvo.xml");
    feedbed::setFeedHost("updates.example:8443");
    EXPECT_EQ(RssParser::feedUrl("Pluvo"), "https://updates.example:8443/sw/pub/all/rss/pluvo.xml");
    // An unknown suite gives an empty URL, not a URL with that name in it.
    EXPECT_EQ(RssParser::feedUrl("other"), "");
}

// The parser's own failures and those it forwards from the downloader, and that the installer download after
// the feed is not parsed.
TEST_F(Feed, Failures)
{
    {
        // A channel with no item fails with the same 1000 as an unknown suite.
        feedbed::put(feedbed::FeedPath, "<rss><channel><title>empty</title></channel></rss>");
        RssParser parser;
        EXPECT_EQ(run(parser, "pluvo"), QStringList{"fail 1000"});
    }
    {
        // With nothing at FeedPath the request fails and the downloader's RequestFailed, 1002, is
        // forwarded.
        feedbed::remove(feedbed::FeedPath);
        RssParser parser;
        EXPECT_EQ(run(parser, "pluvo"), QStringList{"fail 1002"});
    }
    {
        // The feed file is gone by the time it is to be read.
        feedbed::put(feedbed::FeedPath, feedbed::feed("T", "1", "", ""));
        RssParser parser;
        QObject::connect(&parser.downloader, &FileDownloader::downloadSuccess, &parser,
                         [](const QString &file) { QFile::remove(file); });
        // The file vanishes between download and read, which the parser reports as 1001, the
        // downloader's FileOpenFailed code.
        EXPECT_EQ(run(parser, "pluvo"), QStringList{"fail 1001"});
    }
    {
        // A temp directory that does not exist gives the downloader's InvalidDirectory, 1003.
        setTempDir(path("no such dir"));
        RssParser parser;
        EXPECT_EQ(run(parser, "pluvo"), QStringList{"fail 1003"});
    }
    {
        // Restores a real temp directory for the installer case.
        setTempDir(path("tmp"));
        feedbed::put(feedbed::FeedPath, feedbed::feed("T", "1", "", "https://velmora.example/files/next.xml"));
        feedbed::put("files/next.xml", "<not a feed>");
        RssParser parser;
        QStringList installer;
        QObject::connect(&parser, &RssParser::rssParseSuccess, &parser,
                         [&] { parser.downloader.download(parser.binary, tempDir); });
        QObject::connect(&parser.downloader, &FileDownloader::downloadSuccess, &parser,
                         [&](const QString &file) { installer << file; });
        EXPECT_EQ(run(parser, "pluvo"), QStringList{"success"});
        // Both downloads report success but the log above holds a single success and no failure,
        // so the second body, which is not a feed, was never parsed.
        EXPECT_EQ(installer, (QStringList{path("tmp/pluvo.xml"), path("tmp/next.xml")}));
    }
}

} // namespace
