#pragma once

// What the Ethernet link tests share: the link with its inner state in view, and a fixture that starts the
// controller simulator on the LAN of the test bed that runs this process. ctest runs these tests in a bed
// (links.EthernetLink*); run directly, outside a bed, they are skipped.

#include "ethernetconnection.h"
#include "simulator.h"
#include "socketcontrol.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace linktest {

// The link with its inner state in view.
class ProbedLink : public EthernetConnection
{
public:
    using EthernetConnection::EthernetConnection;

    QTcpSocket *socket() const { return tcpSocket; }
    QUdpSocket *udp() const { return udpSocket; }
    qint32 localPort() const { return lastLocalPort; }
    qint64 keepAlive() const { return keepAliveTime; }
    qint64 commandTime() const { return commandTimeout; }
    qint64 connectTime() const { return connectTimeout; }
    char heldHandle() const { return handle; }
    UnsolicitedType subscribedSet() const { return subscribedTypes; }
    void holdHandle(char letter) { handle = letter; }
    std::optional<platform::AppliedKeepAlive> applied() const
    {
        return platform::appliedKeepAlive(tcpSocket->socketDescriptor());
    }
};

using ::waitFor;

class EthernetLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bed = TestBedInfo::fromEnvironment();
        if (!bed.valid())
            GTEST_SKIP() << "needs the test bed: run through ctest (links.EthernetLink)";
        controller = bed.lanAddresses.first();
        ASSERT_TRUE(sim.start(bed.lanNamespaces.first(), {controller})) << qPrintable(sim.error());
    }

    // The controller closes the link's connection; the link notices on its event loop.
    bool dropConnection(ProbedLink &link)
    {
        return sim.set(controller, QStringLiteral("drop"))
               && waitFor([&] { return link.socket()->state() == QAbstractSocket::UnconnectedState; });
    }

    // The letter of the controller's handle for the link's connection. The controller takes up a connection
    // a moment after the host sees it established, so this waits for it to show.
    QString handleOf(const ProbedLink &link)
    {
        QString letter;
        waitFor([&] {
            const QJsonObject handles = sim.handles(controller);
            for (auto it = handles.begin(); it != handles.end(); ++it) {
                const QJsonObject h = it.value().toObject();
                if (h.value(QStringLiteral("kind")).toString() == QStringLiteral("tcp")
                    && h.value(QStringLiteral("port")).toInt() == link.localPort()
                    && h.value(QStringLiteral("host")).toString() == bed.clientAddress)
                    letter = it.key();
            }
            return !letter.isEmpty();
        });
        return letter;
    }

    // A link to the simulated controller, connected, and taken up by the controller.
    std::unique_ptr<ProbedLink> connectedLink()
    {
        auto link = std::make_unique<ProbedLink>(nullptr, controller);
        EXPECT_TRUE(link->isConnected()) << qPrintable(link->errorString());
        EXPECT_FALSE(handleOf(*link).isEmpty()) << "the controller did not take up the connection";
        return link;
    }

    TestBedInfo bed;
    QString controller;
    Simulator sim;
};

} // namespace linktest
