#pragma once

// drevonix-host for the PCI link tests: the driver with simulated cards, each card's device a socket in a device
// directory of the test's own, which this process's device I/O is pointed at. Commands go to the host's standard
// input (see driver/host/main.cpp); cards are numbered in the order they were given, from 1.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class DrevonixHost
{
public:
    DrevonixHost() = default;
    ~DrevonixHost();
    DrevonixHost(const DrevonixHost &) = delete;
    DrevonixHost &operator=(const DrevonixHost &) = delete;

    // Starts the host with these card descriptions ("B", "E", "D:128"...) and sets DREVONIX_DEVICE_DIR for this process.
    bool start(const QStringList &cards);
    // Quits the host; false when it did not end cleanly or its standard error holds a sanitizer report.
    bool stop();
    // Ends the host at once, as a device host that crashes.
    void kill();
    QString error() const { return failure; }

    // One command; its answer line ("ok ..." or "error ..."), or an empty text when none came.
    QString command(const QString &line);
    // "ok" came back.
    bool run(const QString &line) { return command(line).startsWith(QLatin1String("ok")); }
    // The commands the card's controller has taken so far, oldest first.
    QList<QByteArray> commands(int card);
    // The first `count` commands, once the controller has taken that many (it takes everything written at once).
    QList<QByteArray> waitCommands(int card, qsizetype count);

private:
    QString nextLine(int ms);

    QString failure;
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<QProcess> process;
    QByteArray pending;
};
