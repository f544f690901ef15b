// The release feed reader on arbitrary documents: whatever the bytes, reading ends with an answer; a document in
// which no release entry is found leaves the entry fields as they were, and reading the same document again gives
// the same answer and the same fields.

#include "rssparser.h"

#include "fuzzcheck.h"

#include <QBuffer>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {

// The entry fields of the parser.
struct Entry
{
    QString version;
    QString title;
    QUrl link;
    QUrl binary;
    QDateTime pubDate;
    QString description;

    static Entry of(const RssParser &parser)
    {
        return {parser.version, parser.title, parser.link, parser.binary, parser.pubDate, parser.description};
    }

    bool operator==(const Entry &other) const
    {
        // Two dates that did not parse are the same for the entry, whatever else they differ in.
        const bool sameDate = pubDate.isValid() == other.pubDate.isValid()
                              && (!pubDate.isValid()
                                  || (pubDate == other.pubDate && pubDate.timeSpec() == other.pubDate.timeSpec()));
        return version == other.version && title == other.title && link == other.link && binary == other.binary
               && sameDate && description == other.description;
    }
};

bool read(RssParser &parser, QByteArray &document)
{
    QBuffer feed(&document);
    feed.open(QIODevice::ReadOnly | QIODevice::Text);
    return parser.readFeed(feed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One parser for the run, as the updater has one. Before each document its fields hold values that no document
    // gives, as if an earlier feed had been read, so that any change shows.
    static RssParser *parser = new RssParser();
    parser->version = QStringLiteral("earlier version");
    parser->title = QStringLiteral("earlier title");
    parser->link = QUrl(QStringLiteral("https://earlier.example/release"));
    parser->binary = QUrl(QStringLiteral("https://earlier.example/setup.exe"));
    parser->pubDate = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
    parser->description = QStringLiteral("earlier description");
    const Entry before = Entry::of(*parser);

    QByteArray document = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const bool found = read(*parser, document);
    const Entry first = Entry::of(*parser);
    if (!found)
        FUZZ_CHECK(first == before);

    FUZZ_CHECK(read(*parser, document) == found);
    FUZZ_CHECK(Entry::of(*parser) == first);
    return 0;
}
