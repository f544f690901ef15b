/*
 * Runs the driver host as a child process with simulated cards and talks to it line by line over
 * its standard input and output. start makes a fresh temporary device directory, points both this
 * process and the child at it, launches the host and reads lines until "ready" or an error.
 * command writes one line and reads answers through nextLine until an "ok" or "error" line comes.
 * nextLine keeps partial output in pending between calls. stop asks the host to quit and judges
 * its exit and standard error, then kill ends and drops the process.
 */
#include "drevonixhost.h"

#include "simulator.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <cstdio>

#include <unistd.h>

namespace {

// Bounds each wait on the host, whether for its start, a line, a write or its end, in
// milliseconds.
constexpr int AnswerMs = 20000;

} // namespace

DrevonixHost::~DrevonixHost()
{
    kill();
}

bool DrevonixHost::start(const QStringList &cards)
{
    // An earlier host and any output still buffered from it go first, so a second start begins
    // afresh.
    kill();
    directory = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/links-pci-XXXXXX"));
    if (!directory->isValid()) {
        failure = QStringLiteral("no temporary directory: ") + directory->errorString();
        return false;
    }
    const QString devices = directory->filePath(QStringLiteral("dev"));
    // This process's own device I/O and the host, given the same value below, then use the same
    // directory.
    qputenv("DREVONIX_DEVICE_DIR", devices.toLocal8Bit());

    QStringList arguments;
    for (const QString &card : cards)
        arguments << QStringLiteral("--card") << card;
    process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DREVONIX_DEVICE_DIR"), devices);
    process->setProcessEnvironment(environment);
    // The simulated cards stand in for hardware, which answers whatever the host's load: the device host runs
    // ahead of the busy processes of a loaded machine where it may (as root).
    if (::geteuid() == 0)
        process->start(QStringLiteral("nice"), QStringList{QStringLiteral("-n"), QStringLiteral("-10"),
                                                            QStringLiteral(DREVONIX_HOST)} + arguments);
    else
        process->start(QStringLiteral(DREVONIX_HOST), arguments);
    if (!process->waitForStarted(AnswerMs)) {
        failure = QStringLiteral("drevonix-host did not start: ") + process->errorString();
        return false;
    }
    // One line per card, then "ready".
    for (;;) {
        // Card lines are read and skipped; a null line means the host ended or the wait ran out.
        const QString line = nextLine(AnswerMs);
        if (line.startsWith(QLatin1String("ready")))
            return true;
        if (line.isNull() || line.startsWith(QLatin1String("error"))) {
            failure = QStringLiteral("drevonix-host: ") + (line.isNull() ? QStringLiteral("no ready line") : line) +
                      QString::fromLocal8Bit(process->readAllStandardError());
            return false;
        }
    }
}

QString DrevonixHost::nextLine(int ms)
{
    const QDeadlineTimer deadline(ms);
    // Reads until a whole line is buffered, returning a null string when the host has ended with
    // nothing left to read or the deadline has passed.
    while (!pending.contains('\n')) {
        if (process->state() == QProcess::NotRunning && process->bytesAvailable() == 0)
            return QString();
        // qMax keeps the wait at 1 ms or more, as the remaining time may already be 0.
        if (process->bytesAvailable() == 0 && !process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (deadline.hasExpired())
                return QString();
        }
        pending += process->readAllStandardOutput();
    }
    const qsizetype end = pending.indexOf('\n');
    const QString line = QString::fromUtf8(pending.left(end));
    // The newline goes too; bytes after it stay for the next call.
    pending.remove(0, end + 1);
    return line;
}

QString DrevonixHost::command(const QString &line)
{
    if (!process || process->state() != QProcess::Running)
        return QString();
    process->write(line.toUtf8() + '\n');
    process->waitForBytesWritten(AnswerMs);
    // Lines that begin with neither "ok" nor "error" are skipped; any answer but "ok" is echoed to
    // standard error.
    for (;;) {
        const QString answer = nextLine(AnswerMs);
        if (answer.isNull() || answer.startsWith(QLatin1String("ok")) || answer.startsWith(QLatin1String("error"))) {
            if (!answer.startsWith(QLatin1String("ok")))
                std::fprintf(stderr, "drevonix-host: %s -> %s\n", qPrintable(line), qPrintable(answer));
            return answer;
        }
    }
}

QList<QByteArray> DrevonixHost::commands(int card)
{
    const QString answer = command(QStringLiteral("commands %1").arg(card));
    QList<QByteArray> list;
    // A quoted string holds plain characters or \xHH escapes, so "A\x0D" gives the bytes 'A' and
    // 13.
    static const QRegularExpression quoted(QStringLiteral("\"((?:[^\"\\\\]|\\\\x[0-9A-F]{2})*)\""));
    for (auto it = quoted.globalMatch(answer); it.hasNext();) {
        const QString text = it.next().captured(1);
        QByteArray bytes;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) == u'\\') {
                // For "\x0D", mid(i + 2, 2) is "0D", which gives 13; i += 3 and the loop's ++i
                // then step past all four characters.
                bytes.append(char(text.mid(i + 2, 2).toInt(nullptr, 16)));
                i += 3;
            } else {
                bytes.append(char(text.at(i).unicode()));
            }
        }
        list.append(bytes);
    }
    return list;
}

QList<QByteArray> DrevonixHost::waitCommands(int card, qsizetype count)
{
    QList<QByteArray> list;
    // Polls until count commands are listed or the wait ends; on a time-out the last, shorter list
    // comes back.
    waitFor([&] { return (list = commands(card)).size() >= count; }, AnswerMs);
    return list.mid(0, count);
}

bool DrevonixHost::stop()
{
    if (!process)
        return true;
    if (process->state() == QProcess::Running) {
        process->write("quit\n");
        process->waitForBytesWritten(AnswerMs);
    }
    const bool ended = process->waitForFinished(AnswerMs);
    const QString errors = QString::fromLocal8Bit(process->readAllStandardError());
    static const QRegularExpression report(
        QStringLiteral("ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \\w+Sanitizer|kmdf: fatal"));
    // Clean only for a normal exit with code 0 and standard error free of sanitizer and fatal
    // reports.
    bool clean = ended && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0 &&
                 !report.match(errors).hasMatch();
    if (!clean) {
        failure = QStringLiteral("drevonix-host did not end cleanly: ") + errors;
        std::fprintf(stderr, "%s\n", qPrintable(failure));
    }
    kill();
    return clean;
}

void DrevonixHost::kill()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(AnswerMs);
    }
    // The device directory stays; pending is cleared so that a later start reads no stale bytes.
    process.reset();
    pending.clear();
}
