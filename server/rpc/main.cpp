#include "corvaneservice.h"
#include "messagehandler.h"

#include <QCoreApplication>
#include <QLoggingCategory>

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

    // The network services (BOOTP/DHCP responder, mDNS) and the publishing setting are created here, before the
    // service, once they exist.

    auto *service = new CorvaneService();
    QObject::connect(service, &QThread::finished, &app, &QCoreApplication::quit);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, service, &QThread::quit);
    service->start(QThread::InheritPriority);

    QCoreApplication::exec();

    delete service;
    return 0;
}
