/*
 * Starts the Python controller simulator as a child process, either directly or inside a network
 * namespace through `ip netns exec`, waits until it creates a ready file in a private temporary
 * directory, then drives it over a local socket with one compact JSON object per line in each
 * direction. start() must succeed before request() and the helpers built on it return anything but
 * an "ok" false object. stop() runs at the start of start() and in the destructor, so one
 * Simulator can be started again. Free helpers read the test bed from environment variables, run a
 * command with a time limit, and poll a condition while turning the event loop.
 */
#include "simulator.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

// StartMs bounds both the process start and the wait for the ready file; AnswerMs bounds the
// control connection and each request's write and reply.
constexpr int StartMs = 15000;
constexpr int AnswerMs = 10000;

} // namespace

// Each list variable is split at spaces with empty parts dropped, so "a  b" gives two entries and
// an unset variable gives an empty list, which makes valid() false.
TestBedInfo TestBedInfo::fromEnvironment()
{
    TestBedInfo info;
    info.runId = qEnvironmentVariable("TESTBED_RUN_ID");
    info.lanNamespaces = qEnvironmentVariable("TESTBED_LAN_NS").split(u' ', Qt::SkipEmptyParts);
    info.lanAddresses = qEnvironmentVariable("TESTBED_LAN_IPS").split(u' ', Qt::SkipEmptyParts);
    info.clientAddress = qEnvironmentVariable("TESTBED_CLIENT_IP");
    return info;
}

bool runCommand(const QString &program, const QStringList &arguments)
{
    QProcess command;
    // Output and errors are merged so that a failing command's whole output comes from the single
    // readAll() below.
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(program, arguments);
    // After 30 s the command is killed and reaped before returning false; a crash or a nonzero
    // exit code also gives false.
    if (!command.waitForFinished(30000)) {
        command.kill();
        command.waitForFinished();
        std::fprintf(stderr, "%s %s: did not finish\n", qPrintable(program), qPrintable(arguments.join(u' ')));
        return false;
    }
    if (command.exitStatus() != QProcess::NormalExit || command.exitCode() != 0) {
        std::fprintf(stderr, "%s %s: %s\n", qPrintable(program), qPrintable(arguments.join(u' ')),
                     command.readAll().constData());
        return false;
    }
    return true;
}

// The condition is checked first, so one that already holds returns true without turning the loop;
// each poll runs a nested event loop for 10 ms so queued signals are delivered, and the deadline
// is only checked between polls.
bool waitFor(const std::function<bool()> &condition, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

Simulator::~Simulator()
{
    stop();
}

bool Simulator::start(const QString &ns, const QStringList &addresses, const QStringList &extraArguments)
{
    // Stopping first keeps a second start from leaving the previous process and directory behind.
    stop();
    directory = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/links-sim-XXXXXX"));
    if (!directory->isValid()) {
        failure = QStringLiteral("no temporary directory: ") + directory->errorString();
        return false;
    }
    const QString controlPath = directory->filePath(QStringLiteral("control.sock"));
    const QString readyPath = directory->filePath(QStringLiteral("ready"));

    // Network controllers live in a namespace of the test bed; serial controllers need none.
    QStringList arguments{QStringLiteral(CORVANE_SOURCE_DIR "/tests/sim/controller_sim.py")};
    // With a namespace, `ip` becomes the program and the script follows "netns exec <ns>
    // /usr/bin/python3"; the --address, --control and --ready-file options come after it either
    // way.
    if (!ns.isEmpty())
        arguments = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral("/usr/bin/python3")}
                    + arguments;
    for (const QString &address : addresses)
        arguments << QStringLiteral("--address") << address;
    arguments << QStringLiteral("--control") << controlPath << QStringLiteral("--ready-file") << readyPath;
    arguments << extraArguments;

    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard error is forwarded to the test log and standard output is discarded, so nothing
    // piles up unread.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(ns.isEmpty() ? QStringLiteral("/usr/bin/python3") : QStringLiteral("ip"), arguments);
    if (!process->waitForStarted(StartMs)) {
        failure = QStringLiteral("simulator did not start: ") + process->errorString();
        return false;
    }

    // waitForFinished(20) serves as a 20 ms sleep that returns early if the process ends, so an
    // exit before the ready file is reported with its exit code rather than as a timeout.
    const QDeadlineTimer deadline(StartMs);
    while (!QFile::exists(readyPath)) {
        if (process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            failure = process->state() == QProcess::NotRunning
                          ? QStringLiteral("simulator exited with %1 before it was ready").arg(process->exitCode())
                          : QStringLiteral("simulator not ready within %1 ms").arg(StartMs);
            return false;
        }
        process->waitForFinished(20);
    }

    control = std::make_unique<QLocalSocket>();
    control->connectToServer(controlPath);
    if (!control->waitForConnected(AnswerMs)) {
        failure = QStringLiteral("no control connection: ") + control->errorString();
        return false;
    }
    // The ping checks that the protocol answers, not only that the socket accepted the connection.
    if (!request(QJsonObject{{"op", "ping"}}).value(QStringLiteral("ok")).toBool()) {
        failure = QStringLiteral("simulator does not answer ping");
        return false;
    }
    return true;
}

void Simulator::stop()
{
    // The socket goes first and leftover bytes are dropped, so a half answer from this run is
    // never put in front of the next run's first answer.
    control.reset();
    pending.clear();
    if (process && process->state() != QProcess::NotRunning) {
        // Terminate is tried first with 5 s to end, and kill only after that.
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    process.reset();
    directory.reset();
}

void Simulator::kill()
{
    // Unlike stop(), the process object and the directory are kept, so processId() still answers
    // and a later stop() or start() removes them.
    control.reset();
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
}

qint64 Simulator::processId() const
{
    // 0 when the simulator was never started or has been stopped.
    return process ? process->processId() : 0;
}

// Every failure path returns "ok" false with an "error" text, so helpers that read another field
// get its default, such as an empty byte array or -1.
QJsonObject Simulator::request(const QJsonObject &request)
{
    const auto failed = [](const QString &why) {
        return QJsonObject{{"ok", false}, {"error", why}};
    };
    if (!control || control->state() != QLocalSocket::ConnectedState)
        return failed(QStringLiteral("no control connection"));
    control->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // waitForBytesWritten can return false when everything was already written; only bytes still
    // queued count as a failure.
    if (!control->waitForBytesWritten(AnswerMs) && control->bytesToWrite() > 0)
        return failed(QStringLiteral("request not sent: ") + control->errorString());

    const QDeadlineTimer deadline(AnswerMs);
    // Answers may arrive split or several at once: with pending holding {"ok":true}\n{"ok", the
    // first object is parsed and the partial second stays for the next request.
    while (!pending.contains('\n')) {
        // One deadline covers all reads, so the total wait stays within AnswerMs; data already
        // buffered is read without waiting.
        if (control->bytesAvailable() == 0 && !control->waitForReadyRead(int(deadline.remainingTime())))
            return failed(QStringLiteral("no answer: ") + control->errorString());
        pending += control->readAll();
    }
    const qsizetype end = pending.indexOf('\n');
    const QByteArray line = pending.left(end);
    pending.remove(0, end + 1);
    QJsonParseError error;
    const QJsonDocument answer = QJsonDocument::fromJson(line, &error);
    // A line that does not parse, or parses to an array, ends up here.
    if (!answer.isObject())
        return failed(QStringLiteral("answer is no JSON object: ") + error.errorString());
    return answer.object();
}

bool Simulator::set(const QString &address, const QString &what, QJsonObject parameters)
{
    // These keys are inserted after the caller's parameters, so they overwrite any parameter of
    // the same name.
    parameters.insert(QStringLiteral("op"), QStringLiteral("set"));
    parameters.insert(QStringLiteral("address"), address);
    parameters.insert(QStringLiteral("what"), what);
    const QJsonObject answer = request(parameters);
    if (!answer.value(QStringLiteral("ok")).toBool())
        std::fprintf(stderr, "simulator refused set %s: %s\n", qPrintable(what),
                     qPrintable(answer.value(QStringLiteral("error")).toString()));
    return answer.value(QStringLiteral("ok")).toBool();
}

QByteArray Simulator::received(const QString &address)
{
    // Bytes travel as a latin-1 string with one character per byte, so toLatin1 restores them
    // exactly; a failed request gives an empty array.
    return request(QJsonObject{{"op", "received"}, {"address", address}})
        .value(QStringLiteral("bytes"))
        .toString()
        .toLatin1();
}

QStringList Simulator::commands(const QString &address)
{
    QStringList list;
    const QJsonArray array =
        request(QJsonObject{{"op", "commands"}, {"address", address}}).value(QStringLiteral("commands")).toArray();
    for (const QJsonValue &value : array)
        list << value.toString();
    return list;
}

bool Simulator::clear(const QString &address)
{
    return request(QJsonObject{{"op", "clear"}, {"address", address}}).value(QStringLiteral("ok")).toBool();
}

QJsonObject Simulator::handles(const QString &address)
{
    return request(QJsonObject{{"op", "handles"}, {"address", address}}).value(QStringLiteral("handles")).toObject();
}

int Simulator::connectionCount(const QString &address)
{
    // -1 tells a failed request apart from a controller with no connections.
    return request(QJsonObject{{"op", "connections"}, {"address", address}}).value(QStringLiteral("count")).toInt(-1);
}

QJsonObject Simulator::line(const QString &address)
{
    // The whole answer is returned, including "ok" and any "error".
    return request(QJsonObject{{"op", "line"}, {"address", address}});
}
