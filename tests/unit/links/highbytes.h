#pragma once

// Text as a controller sends it unasked over its one byte stream (a serial line, a PCI card's FIFO): bit 7 set on
// every byte.

#include <QByteArray>

inline QByteArray high(const QByteArray &text)
{
    QByteArray out = text;
    for (char &c : out)
        c = char(quint8(c) | 0x80);
    return out;
}
