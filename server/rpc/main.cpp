#include "corvaneservice.h"
#include "dhcpserver.h"
#include "mdns.h"
#include "messagehandler.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSettings>

#include <grpc/grpc.h>

#include <chrono>
#include <cstdio>

#include <sys/resource.h>

namespace {

// The longest a stop may take, from the signal to the end of the process, when a link cannot end in time.
constexpr std::chrono::milliseconds StopBound{3000};

} // namespace

int main(int argc, char *argv[])
{
    // Every controller link and client connection holds descriptors: the soft limit goes up to the hard one, as
    // long-running servers do (the number of controllers open at a time is bounded by what this leaves).
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    // Before anything starts a thread, which inherits the blocked signals: the event loop reads them.
    StopSignals::block();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Velmora");
    QCoreApplication::setOrganizationDomain("velmora.example");
    QCoreApplication::setApplicationName("corvane");

    // A stop that runs out of time, or a second signal, ends the process without flushing anything; with a
    // block-buffered pipe or file as standard output that would swallow the last log lines, so every line goes out
    // when it is complete.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QLoggingCategory::setFilterRules("*.debug=true");
    qInstallMessageHandler(messageHandler);

    // The network services live in the main thread. Publishing, when switched on, starts before the RPC port
    // listens.
    auto *mdns = new Mdns();
    auto *settings = new QSettings();
    if (settings->value("published").toBool())
        mdns->setPublished(true, settings->value("name").toByteArray());
    auto *dhcpServer = new DhcpServer();

    // The RPC library stays initialised until the process ends: its own teardown, run when the last server goes,
    // waits for a poller it starts whenever a client reads slowly, and that poller sleeps up to 10 s after its
    // last connection has closed. Everything a peer sees (every stream ended, every connection and listening
    // socket closed) is over before the service is deleted; what the library still holds goes with the process.
    grpc_init();
    auto *service = new CorvaneService(dhcpServer, mdns);
    QObject::connect(service, &QThread::finished, &app, &QCoreApplication::quit);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, service, &QThread::quit);

    // SIGINT or SIGTERM: the other servers on the network forget this one at once (a goodbye, rather than when its
    // records expire), and the service ends its streams and controllers; its thread then ends, and with it the
    // event loop. The stored settings stay as they are for the next start.
    StopSignals stopSignals(StopBound);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [mdns, service] {
        mdns->setPublished(false, QByteArray());
        service->stop();
    });
    service->start(QThread::InheritPriority);

    QCoreApplication::exec();

    delete service;
    delete dhcpServer;
    delete settings;
    delete mdns;
    return 0;
}
