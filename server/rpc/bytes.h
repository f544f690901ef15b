#pragma once

#include <QByteArray>

#include <string>

// A bytes field of a request as the links take it: every byte by its length, NUL bytes included.
inline QByteArray bytesOf(const std::string &field)
{
    return QByteArray(field.data(), qsizetype(field.size()));
}
