#pragma once

#include "dnssd.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>

// Publishes this server by multicast DNS service discovery while publishing is switched on, and keeps the list of
// the other servers of its kind on the network with their IPv4 addresses.
//
// Lives in the main thread with all its engine objects; everything here, reads included, happens there. Other
// threads reach it by a blocking call into the main thread.
class Mdns : public QObject
{
    Q_OBJECT
public:
    explicit Mdns(QObject *parent = nullptr);
    ~Mdns() override;

    // Ends the current announcement, if any, and when `published` announces the server under `name`.
    void setPublished(bool published, const QByteArray &name);

    // The own service: type, port and the name last given to setPublished (kept when publishing is switched off).
    DnsSd::Service service;
    DnsSd::Server *server = nullptr;
    DnsSd::Cache *cache = nullptr;
    DnsSd::Hostname *hostname = nullptr;
    // Present exactly while the server is published.
    DnsSd::Provider *provider = nullptr;
    DnsSd::Browser *browser = nullptr;
    // The browsed servers by instance name; the address is null until the host has resolved to IPv4.
    QMap<QString, QHostAddress> services;
    // One host-name resolver per browsed server; without parent, deleted later when the server goes.
    QMap<QString, DnsSd::Resolver *> resolvers;

signals:
    // A browsed server was updated or removed, or its IPv4 address became known.
    void servicesChanged();

private:
    void onServiceAdded(const DnsSd::Service &browsed);
    void onServiceUpdated(const DnsSd::Service &browsed);
    void onServiceRemoved(const DnsSd::Service &browsed);
    void onResolved(const DnsSd::Service &browsed, const QHostAddress &address);
    // Whether a browsed service of this name is this server's own.
    bool isOwn(const QByteArray &name) const;
    void retire(DnsSd::Resolver *resolver);
};
