#pragma once

// What the serial link tests share: the link with its inner state in view, and a fixture that starts the
// controller simulator with a serial controller on a pseudo-terminal. The link opens the pty's slave through a link
// named ttySIM0 in the test's directory; clear-to-send comes from the modem-line library of tests/pty, which
// ctest preloads (links.Serial*). Run without it, these tests are skipped.

#include "serialconnection.h"
#include "simulator.h"

#include <QDir>
#include <QJsonObject>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>

namespace linktest {

class ProbedSerial : public SerialConnection
{
public:
    using SerialConnection::SerialConnection;

    QSerialPort *serialPort() const { return port; }
    QTimer *watch() const { return watchTimer; }
    bool inLoaderMode() const { return loaderMode; }
    QByteArray pendingReply() const { return response; }
    void setLineWait(int ms) { lineWaitMs = ms; }
};

// Progress reports of a link, as (current, max) pairs.
struct Progress
{
    explicit Progress(Connection &link)
    {
        QObject::connect(&link, &Connection::progress,
                         [this](size_t current, size_t max) { reports.append({current, max}); });
    }
    QList<QPair<size_t, size_t>> reports;
};

class SerialBed : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!dlsym(RTLD_DEFAULT, "corvane_modem_lines_loaded"))
            GTEST_SKIP() << "needs the modem-line library preloaded: run through ctest (links.Serial*)";
        ASSERT_TRUE(directory.isValid());
        modemDir = directory.filePath(QStringLiteral("modem"));
        ASSERT_TRUE(QDir().mkpath(modemDir));
        qputenv("CORVANE_MODEM_DIR", modemDir.toLocal8Bit());
        tty = directory.filePath(QStringLiteral("ttySIM0"));
        ASSERT_TRUE(sim.start(QString(), {}, {QStringLiteral("--tty"), tty, QStringLiteral("--modem-dir"), modemDir}))
            << qPrintable(sim.error());
        // The controller echoes after power-up; the tests that are not about the echo start without it.
        ASSERT_TRUE(sim.set(tty, QStringLiteral("echo"), {{"on", false}}));
    }

    void TearDown() override
    {
        context.reset();
        sim.stop();
    }

    // A link to the simulated controller; it belongs to the test's context object, as a link belongs to its
    // Controller's context, and the port with it.
    ProbedSerial *openLink(const QString &path = QString())
    {
        return new ProbedSerial(context.get(), path.isEmpty() ? tty : path);
    }

    // Closes a link (its port first, as its Controller would) and lets the port go.
    void closeLink(ProbedSerial *link)
    {
        QSerialPort *port = link->serialPort();
        delete link;
        delete port;
    }

    // The host's line settings as the controller sees them.
    int lineBaud() { return sim.line(tty).value(QStringLiteral("baud")).toInt(); }
    int lineStopBits() { return sim.line(tty).value(QStringLiteral("stop_bits")).toInt(); }

    QTemporaryDir directory{QDir::tempPath() + QStringLiteral("/links-serial-XXXXXX")};
    QString modemDir;
    QString tty;
    Simulator sim;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

} // namespace linktest
