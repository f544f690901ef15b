#include "mdns.h"

namespace {

const QByteArray ServiceType = QByteArrayLiteral("_corvane._tcp.local.");
// The RPC port.
constexpr quint16 ServicePort = 23;

} // namespace

Mdns::Mdns(QObject *parent) : QObject(parent)
{
    server = new DnsSd::Server(this);
    cache = new DnsSd::Cache(this);
    hostname = new DnsSd::Hostname(server, server);
    browser = new DnsSd::Browser(server, ServiceType, cache, server);
    service.setPort(ServicePort);
    service.setType(ServiceType);
    connect(browser, &DnsSd::Browser::serviceAdded, this, &Mdns::onServiceAdded);
    connect(browser, &DnsSd::Browser::serviceUpdated, this, &Mdns::onServiceUpdated);
    connect(browser, &DnsSd::Browser::serviceRemoved, this, &Mdns::onServiceRemoved);
}

Mdns::~Mdns()
{
    // The resolvers have no parent, and everything built on the server must go before the server's stack.
    qDeleteAll(resolvers);
    resolvers.clear();
    delete server;
}

void Mdns::setPublished(bool published, const QByteArray &name)
{
    delete provider;
    provider = nullptr;
    if (!published)
        return;
    service.setName(name);
    provider = new DnsSd::Provider(server, hostname, server);
    provider->update(service);
}

void Mdns::onServiceAdded(const DnsSd::Service &browsed)
{
    const QString name = QString::fromUtf8(browsed.name());
    services.insert(name, QHostAddress());
    auto *resolver = new DnsSd::Resolver(server, browsed.hostname(), cache);
    // A resolver still there for the name (the service came back before its removal was seen) is replaced.
    if (DnsSd::Resolver *previous = resolvers.value(name))
        retire(previous);
    resolvers.insert(name, resolver);
    connect(resolver, &DnsSd::Resolver::resolved, this,
            [this, browsed](const QHostAddress &address) { onResolved(browsed, address); });
}

void Mdns::onServiceUpdated(const DnsSd::Service &browsed)
{
    // Listed anew, as a newly browsed service, when its host may have another address now:
    // - it was left out as the own one and is no longer the own: the announcement has ended, and before the
    //   browser saw it go another host took up the name;
    // - it now names another host: the service moved, or another host took up the name of one whose end the
    //   browser has not seen (the address its old host resolved to is no longer the service's).
    const QString name = QString::fromUtf8(browsed.name());
    const DnsSd::Resolver *resolver = resolvers.value(name);
    if (!isOwn(browsed.name())
        && (!services.contains(name) || !resolver || !resolver->resolves(browsed.hostname())))
        onServiceAdded(browsed);
    emit servicesChanged();
}

void Mdns::onServiceRemoved(const DnsSd::Service &browsed)
{
    const QString name = QString::fromUtf8(browsed.name());
    if (DnsSd::Resolver *resolver = resolvers.take(name))
        retire(resolver);
    services.remove(name);
    emit servicesChanged();
}

void Mdns::onResolved(const DnsSd::Service &browsed, const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return;
    // The own service, seen by the own browser, leaves the list as soon as it resolves.
    const QString name = QString::fromUtf8(browsed.name());
    if (isOwn(browsed.name()))
        services.remove(name);
    const auto entry = services.find(name);
    if (entry == services.end())
        return;
    *entry = address;
    emit servicesChanged();
}

bool Mdns::isOwn(const QByteArray &name) const
{
    // The service announced now, under the name actually announced (after a name conflict, an alternative one).
    // While nothing is announced nothing is the own service: another host may have taken up the name published
    // last.
    return provider && name == provider->announcedName();
}

void Mdns::retire(DnsSd::Resolver *resolver)
{
    // It may be reporting right now; it stops speaking to us at once and goes once the event loop is back.
    resolver->disconnect(this);
    resolver->deleteLater();
}
