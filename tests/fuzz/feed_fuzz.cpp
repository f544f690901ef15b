// The release feed reader on arbitrary documents: whatever the bytes, reading ends with an answer.

#include "rssparser.h"

#include <QBuffer>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One parser for the run, as the updater has one; its entry fields carry over from input to input.
    static RssParser *parser = new RssParser();
    QByteArray document = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QBuffer feed(&document);
    feed.open(QIODevice::ReadOnly | QIODevice::Text);
    parser->readFeed(feed);
    return 0;
}
