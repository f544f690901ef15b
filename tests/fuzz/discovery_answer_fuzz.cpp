// A controller's answer to the multicast discovery request, its datagrams joined: model text and serial number.
// Input: the answer's bytes.
#include "ethernetconnection.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray answer(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto parsed = EthernetConnection::parseDiscoveryAnswer(answer);

    // Taken exactly when it holds two ':' (a ':' byte is never part of a longer UTF-8 sequence).
    FUZZ_CHECK(parsed.has_value() == (answer.count(':') == 2));
    if (!parsed)
        return 0;
    FUZZ_CHECK(!parsed->model.contains(u':'));
    FUZZ_CHECK(parsed->model == parsed->model.trimmed());

    // The serial number is the second part (trimmed as text) when that is a plain decimal number of 32 bits,
    // else 0: a text with anything but digits, a NUL character included, is no number.
    const QString serialText = QString::fromUtf8(answer.split(':').at(1)).trimmed();
    bool digits = !serialText.isEmpty();
    for (const QChar c : serialText)
        digits = digits && c >= u'0' && c <= u'9';
    if (!digits) {
        FUZZ_CHECK(parsed->serial == 0);
        return 0;
    }
    qsizetype first = 0;
    while (first + 1 < serialText.size() && serialText.at(first) == u'0')
        ++first;
    const QString significant = serialText.mid(first);
    const bool fits = significant.size() < 10 || (significant.size() == 10 && significant <= u"4294967295");
    FUZZ_CHECK(parsed->serial == (fits ? significant.toUInt() : 0u));
    return 0;
}
