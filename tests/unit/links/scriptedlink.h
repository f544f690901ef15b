#pragma once

// A link whose byte traffic the test scripts: each write takes the next scripted answer, and the reads hand out
// that answer's pieces in turn (nothing once they run out, as a read that timed out). Base is the link kind whose
// own logic is under test (Connection, or a kind that builds on it).

#include "connection.h"

#include <QByteArray>
#include <QList>

#include <deque>

using Answer = QList<QByteArray>;

template <typename Base>
class Scripted : public Base
{
public:
    Scripted() : Base(nullptr, QStringLiteral("scripted")) {}

    Connection::Type type() const override { return Connection::Unknown; }

    bool write(const QByteArray &data, int timeoutMs) override
    {
        written.append(data);
        writeTimeouts.append(timeoutMs);
        pending = answers.empty() ? Answer() : answers.front();
        if (!answers.empty())
            answers.pop_front();
        return writable;
    }

    QByteArray read(int timeoutMs) override
    {
        readTimeouts.append(timeoutMs);
        return pending.isEmpty() ? QByteArray() : pending.takeFirst();
    }

    // The answer to the next write, in the pieces the reads return; an empty answer is silence.
    Scripted &answer(const Answer &pieces)
    {
        answers.push_back(pieces);
        return *this;
    }

    qint64 commandTime() const { return this->commandTimeout; }
    qint64 connectTime() const { return this->connectTimeout; }
    void recordError(const QString &text) { this->setLastError(text); }

    bool writable = true;
    QList<QByteArray> written;
    QList<int> writeTimeouts;
    QList<int> readTimeouts;

private:
    std::deque<Answer> answers;
    Answer pending;
};
