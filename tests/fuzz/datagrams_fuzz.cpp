// The datagrams of the Ethernet link's unsolicited-data channel: the kind of each, and what a batch of them
// gives. Input: datagrams, each as two bytes of its length (little endian, cut to what is left) and its bytes.
#include "ethernetconnection.h"
#include "fuzzcheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using Item = EthernetConnection::UnsolicitedItem;

// The kinds as the controllers send them: an interrupt packet is 0x01, 1 to 16 status bytes (the first with bit
// 7 set) and its own length; a data record has bit 7 of its first byte set, at least 30 bytes and its own length
// in bytes 2 and 3; everything else is a message.
UnsolicitedType expectedKind(const QByteArray &d)
{
    const auto at = [&](qsizetype i) { return quint8(d.at(i)); };
    const qsizetype n = d.size();
    if (n >= 3 && n <= 18 && at(0) == 1 && at(1) >= 0x80 && at(n - 1) == n)
        return UnsolicitedType::Interrupt;
    if (n >= 30 && at(0) >= 0x80 && at(2) + 256 * at(3) == n)
        return UnsolicitedType::DataRecord;
    return UnsolicitedType::Message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<QByteArray> datagrams;
    size_t offset = 0;
    while (offset + 2 <= size) {
        const size_t length = std::min<size_t>(data[offset] | (data[offset + 1] << 8), size - offset - 2);
        datagrams.append(QByteArray(reinterpret_cast<const char *>(data + offset + 2), qsizetype(length)));
        offset += 2 + length;
    }

    // Each datagram is of exactly one kind, the one its bytes say.
    for (const QByteArray &datagram : datagrams) {
        const UnsolicitedType kind = EthernetConnection::classifyDatagram(datagram);
        FUZZ_CHECK(kind == UnsolicitedType::Interrupt || kind == UnsolicitedType::DataRecord
                   || kind == UnsolicitedType::Message);
        FUZZ_CHECK(kind == expectedKind(datagram));
    }

    // Nothing is lost or changed but the older records of the batch: messages whole and in order, every status
    // byte in order, then the newest record alone.
    const QList<Item> items = EthernetConnection::sortDatagrams(datagrams);
    qsizetype next = 0;
    QByteArray newestRecord;
    bool anyRecord = false;
    for (const QByteArray &datagram : datagrams) {
        switch (expectedKind(datagram)) {
        case UnsolicitedType::Interrupt:
            for (qsizetype i = 1; i + 1 < datagram.size(); ++i, ++next) {
                FUZZ_CHECK(next < items.size());
                FUZZ_CHECK(items.at(next).type == UnsolicitedType::Interrupt);
                FUZZ_CHECK(items.at(next).bytes.size() == 1 && items.at(next).bytes.at(0) == datagram.at(i));
            }
            break;
        case UnsolicitedType::DataRecord:
            newestRecord = datagram;
            anyRecord = true;
            break;
        default:
            FUZZ_CHECK(next < items.size());
            FUZZ_CHECK(items.at(next).type == UnsolicitedType::Message && items.at(next).bytes == datagram);
            ++next;
            break;
        }
    }
    if (anyRecord) {
        FUZZ_CHECK(next < items.size());
        FUZZ_CHECK(items.at(next).type == UnsolicitedType::DataRecord && items.at(next).bytes == newestRecord);
        ++next;
    }
    FUZZ_CHECK(next == items.size());
    return 0;
}
