#include "corvaneservice.h"
#include "dhcpserver.h"
#include "mdns.h"
#include "messagehandler.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSettings>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Velmora");
    QCoreApplication::setOrganizationDomain("velmora.example");
    QCoreApplication::setApplicationName("corvane");

    // The server only ever stops by being terminated from outside; with a block-buffered pipe or file as standard
    // output that would swallow the last log lines, so every line goes out when it is complete.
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

    auto *service = new CorvaneService(dhcpServer, mdns);
    QObject::connect(service, &QThread::finished, &app, &QCoreApplication::quit);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, service, &QThread::quit);
    service->start(QThread::InheritPriority);

    QCoreApplication::exec();

    delete service;
    delete dhcpServer;
    delete settings;
    delete mdns;
    return 0;
}
