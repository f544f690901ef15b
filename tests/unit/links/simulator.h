#pragma once

// The controller simulator (tests/sim/controller_sim.py) for the link tests: started in a LAN host of the test
// bed that runs this process, driven through its control socket (JSON lines; bytes as latin-1 strings).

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

    // Starts the simulator in namespace ns with one controller per address and connects to its control socket.
    // On failure, error() tells why.
    bool start(const QString &ns, const QStringList &addresses, const QStringList &extraArguments = {});
    void stop();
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

    static QString latin1(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

private:
    QString failure;
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QLocalSocket> control;
    QByteArray pending;
};
