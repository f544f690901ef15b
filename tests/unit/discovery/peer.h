#pragma once

// What the responder's bed tests share: the responder with its inner state in view, the scripted peer
// (tests/net/dhcppeer.py) in a LAN host, and waits on the event loop. ctest runs these tests in a test bed
// (discovery.Responder* and friends); run directly, outside a bed, they are skipped. waitFor and runCommand come
// from the link tests' simulator helpers.

#include "dhcpclient.h"
#include "dhcpserver.h"
#include "simulator.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>

namespace dhcptest {

// The responder with its inner state in view.
class ProbedServer : public DhcpServer
{
public:
    ProbedServer() = default;
    explicit ProbedServer(Network network) : DhcpServer(network) {}
    using DhcpServer::handleDatagram;
    using DhcpServer::Network;

    bool probing() const { return probeSocket != nullptr; }
    const QList<int> &foreign() const { return foreignServerInterfaces; }
    DhcpClient *client(const QString &mac) const { return clients.value(mac); }
};

// A BOOTP request of `size` bytes from `mac` (text) with option 53 first, as a controller sends it.
inline QByteArray request(const QString &mac, quint32 xid, quint8 type, int size = 300)
{
    QByteArray bytes(size, '\0');
    const QByteArray head = QByteArray::fromHex("01010600") + QByteArray::fromHex(QByteArray::number(xid, 16).rightJustified(8, '0'));
    bytes.replace(0, head.size(), head);
    bytes[10] = '\x80';
    const QByteArray macBytes = QByteArray::fromHex(mac.toLatin1());
    bytes.replace(28, macBytes.size(), macBytes);
    if (size >= 243) {
        bytes.replace(236, 4, QByteArray::fromHex("63825363"));
        bytes[240] = 53;
        bytes[241] = 1;
        bytes[242] = char(type);
    }
    return bytes;
}

// The scripted peer in one LAN host: one-shot sends, or a process that prints what it receives.
class Peer
{
public:
    explicit Peer(QString ns) : ns(std::move(ns)) {}
    ~Peer()
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Sends the datagrams in order from port 68 to the broadcast address, port 67.
    bool send(const QList<QByteArray> &datagrams)
    {
        QStringList arguments = command({QStringLiteral("send")});
        for (const QByteArray &datagram : datagrams)
            arguments << QString::fromLatin1(datagram.toHex());
        return runCommand(QStringLiteral("ip"), arguments);
    }

    // Starts a long-running verb ("listen" or "client" with its options) and waits for its "ready".
    bool start(const QStringList &verb)
    {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral("ip"), command(verb));
        const QDeadlineTimer deadline(15000);
        while (!process->canReadLine()) {
            if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
                return false;
            process->waitForReadyRead(50);
        }
        return process->readLine().trimmed() == "ready";
    }

    // The next datagram the running verb printed, as {"from", "to", "hex"}; empty after `ms` without one. The event
    // loop turns while it waits, so the responder goes on working.
    QJsonObject next(int ms = 10000)
    {
        waitFor([this] { return process->canReadLine() || process->state() == QProcess::NotRunning; }, ms);
        if (!process->canReadLine())
            return {};
        return QJsonDocument::fromJson(process->readLine()).object();
    }

    // Waits for the running verb to end; its exit code, or -1.
    int finish(int ms = 10000)
    {
        waitFor([this] { return process->state() == QProcess::NotRunning; }, ms);
        return process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit
                   ? process->exitCode()
                   : -1;
    }

private:
    QStringList command(const QStringList &verb) const
    {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral("/usr/bin/python3"),
                           QStringLiteral(CORVANE_SOURCE_DIR "/tests/net/dhcppeer.py")}
               + verb;
    }

    QString ns;
    std::unique_ptr<QProcess> process;
};

} // namespace dhcptest
