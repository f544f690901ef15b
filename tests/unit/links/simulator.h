#pragma once

// The controller simulator (tests/sim/controller_sim.py) for the link tests: started in a LAN host of the test
// bed that runs this process (network controllers) or in this process's namespaces (serial controllers), driven
// through its control socket (JSON lines; bytes as latin-1 strings).

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// Where the test bed put things; valid() is false when this process does not run in a bed.
struct TestBedInfo
{
    QString runId;
    QStringList lanNamespaces;
    QStringList lanAddresses;
    QString clientAddress;

    static TestBedInfo fromEnvironment();
    bool valid() const { return !lanNamespaces.isEmpty() && !lanAddresses.isEmpty() && !clientAddress.isEmpty(); }
};

// Runs a command and reports whether it exited with 0; its output goes to the test log on failure.
bool runCommand(const QString &program, const QStringList &arguments);

// Turns the event loop, as a link's or the main thread does between operations, until the condition holds;
// false when `ms` pass first.
bool waitFor(const std::function<bool()> &condition, int ms = 5000);

class Simulator
{
public:
    Simulator() = default;
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Starts the simulator in namespace ns with one controller per address and connects to its control socket;
    // with ns empty, in this process's namespaces (serial controllers, given by extraArguments). On failure,
    // error() tells why.
    bool start(const QString &ns, const QStringList &addresses, const QStringList &extraArguments = {});
    void stop();
    // Ends the simulator at once, as a device that is pulled out: it leaves nothing tidied up.
    void kill();
    // The simulator's process id, for a test that pulls the device out from another thread (with ::kill; kill()
    // then collects the process).
    qint64 processId() const;
    QString error() const { return failure; }

    // One request of the control protocol; the answer, or an object with "ok" false and "error" on failure.
    QJsonObject request(const QJsonObject &request);
    // "set" with the switch name and its parameters; true when the simulator took it.
    bool set(const QString &address, const QString &what, QJsonObject parameters = {});
    QByteArray received(const QString &address);
    QStringList commands(const QString &address);
    bool clear(const QString &address);
    QJsonObject handles(const QString &address);
    int connectionCount(const QString &address);
    // A serial controller's line: the host's settings ("baud", "stop_bits", "hardware_flow") and its "cts".
    QJsonObject line(const QString &address);

    static QString latin1(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

private:
    QString failure;
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QLocalSocket> control;
    QByteArray pending;
};
