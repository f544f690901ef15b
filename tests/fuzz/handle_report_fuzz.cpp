// The controller's handle report ("TH") as the Ethernet link reads it: the free handle it offers, a handle's
// line and UDP port, and the lines that name a host-side port. Input: two bytes of a port (little endian), then
// the report.
#include "ethernetconnection.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qint32 port = qint32(data[0] | (data[1] << 8));
    const QByteArray report(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    // A free handle is offered exactly when the word is there; its letter is one of the controller's handles and
    // stands two places before the first "AVAILABLE".
    const EthernetConnection::HandleOffer offer = EthernetConnection::freeHandle(report);
    const qsizetype available = report.indexOf("AVAILABLE");
    FUZZ_CHECK(offer.available == (available >= 0));
    if (!offer.available)
        FUZZ_CHECK(offer.letter == 0);
    if (offer.letter != 0) {
        FUZZ_CHECK(offer.letter >= EthernetConnection::FirstHandle && offer.letter <= EthernetConnection::LastHandle);
        FUZZ_CHECK(available >= 2 && report.at(available - 2) == offer.letter);
    } else if (offer.available && available >= 2) {
        const char before = report.at(available - 2);
        FUZZ_CHECK(before < EthernetConnection::FirstHandle || before > EthernetConnection::LastHandle);
    }

    // A handle's line is a line of the report, and its port, when it has one, is the number in the line's fourth
    // field.
    const QList<QByteArray> lines = report.split('\n');
    for (char letter = EthernetConnection::FirstHandle; letter <= EthernetConnection::LastHandle; ++letter) {
        const QByteArray line = EthernetConnection::handleLine(report, letter);
        const qsizetype index = letter - '@';
        FUZZ_CHECK(line == (index < lines.size() ? lines.at(index) : QByteArray()));
        const quint16 handlePort = EthernetConnection::handlePort(report, letter);
        if (handlePort != 0) {
            const QList<QByteArray> fields = line.split(' ');
            FUZZ_CHECK(fields.size() >= 4);
            FUZZ_CHECK(fields.at(3).contains(QByteArray::number(handlePort)));
        }
    }
    // Letters beyond the report's lines have none.
    FUZZ_CHECK(EthernetConnection::handleLine(report, '@').isEmpty());
    FUZZ_CHECK(EthernetConnection::handlePort(report, char(0)) == 0);

    // A line names at most one host-side port, and the port's digits follow its last "PORT ".
    QByteArray text = report;
    text.replace("\r\n", "\r");
    const QList<QByteArray> reportLines = text.split('\r');
    QByteArray naming;
    for (const QByteArray &line : reportLines) {
        if (!EthernetConnection::namesHostPort(line, port))
            continue;
        FUZZ_CHECK(!EthernetConnection::namesHostPort(line, port + 1));
        const qsizetype at = line.lastIndexOf("PORT ");
        FUZZ_CHECK(at >= 0 && line.mid(at + 5).contains(QByteArray::number(port)));
        if (line.size() > 2)
            naming.append(line.at(2));
    }
    // The handles of a lost connection are exactly those lines' letters, in order.
    FUZZ_CHECK(EthernetConnection::handlesOfHostPort(report, port) == naming);
    return 0;
}
