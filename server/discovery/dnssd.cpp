/*
 * Wraps the avahi-core multicast DNS stack in Qt objects that announce one service, browse for
 * services of a type and resolve host names to addresses. Server owns the stack and its Poll,
 * creates the stack again 5 s after it fails or cannot start, and signals started, stopping and
 * hostnameChanged. Provider, Browser and Resolver create their avahi objects on started and free
 * them on stopping, before the stack itself is freed. Engine's record callbacks become queued
 * calls tagged with a generation counter, so events from a stack already stopped are dropped.
 * Browser and Resolver keep the SRV and address records they see in a shared Cache, keyed by
 * lowercase name and record type, noting on which interface and protocol each value was seen.
 */
#include "dnssd.h"

#include "avahipoll.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <QtEndian>

#include <cstring>

Q_LOGGING_CATEGORY(mdnsLog, "corvane.mdns")

namespace DnsSd {

namespace {

// How long a stack that could not start, or that failed, waits before the next attempt.
constexpr int RetryMs = 5000;

// avahi-core's own log goes to ours instead of standard error.
void logFromStack(AvahiLogLevel level, const char *text)
{
    // NOTICE and INFO both map to info; any other level, such as debug, goes to the debug stream.
    switch (level) {
    case AVAHI_LOG_ERROR:
        qCCritical(mdnsLog, "mDNS: %s", text);
        break;
    case AVAHI_LOG_WARN:
        qCWarning(mdnsLog, "mDNS: %s", text);
        break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
        qCInfo(mdnsLog, "mDNS: %s", text);
        break;
    default:
        qCDebug(mdnsLog, "mDNS: %s", text);
        break;
    }
}

// Only one trailing dot is dropped: "box.local." becomes "box.local", while "box.local.." keeps
// one dot. The parameter is taken by value, so the caller's array is left unchanged.
QByteArray withoutFinalDot(QByteArray name)
{
    if (name.endsWith('.'))
        name.chop(1);
    return name;
}

// "_corvane._tcp.local." as avahi-core wants it: the type "_corvane._tcp" and the domain "local".
QPair<QByteArray, QByteArray> splitType(const QByteArray &fullType)
{
    const QByteArray type = withoutFinalDot(fullType);
    const int protocolDot = type.indexOf('.');
    // The domain starts after the second dot. For "_corvane._tcp.local" protocolDot is 8 and
    // domainDot is 13, giving "_corvane._tcp" and "local"; a domain of several labels stays whole,
    // as in "_x._tcp.example.org" giving "example.org".
    const int domainDot = protocolDot < 0 ? -1 : type.indexOf('.', protocolDot + 1);
    // A type with fewer than two dots, such as "_corvane._tcp", gets the domain "local".
    if (domainDot < 0)
        return {type, QByteArrayLiteral("local")};
    return {type.left(domainDot), type.mid(domainDot + 1)};
}

// The target of a service (its SRV record) as a cache value: the port, big-endian, then the host name.
QByteArray targetValue(quint16 port, const char *host)
{
    // Port 8080 (0x1F90) gives the bytes 1F 90 followed by the host name; Browser::refresh reads
    // them back with qFromBigEndian and mid(2).
    QByteArray value(2, '\0');
    qToBigEndian(port, value.data());
    return value + QByteArray(host);
}

// A path is the interface and protocol a record was seen on; the cache keeps a value while at
// least one path still holds it.
Cache::Path pathOf(AvahiIfIndex interface, AvahiProtocol protocol)
{
    return {interface, protocol};
}

} // namespace

// The callbacks that avahi-core calls. They only take note of what happened; anything that may reach user code
// or create and free objects of the stack runs later on the event loop, outside avahi-core.
struct Engine
{
    // Handled directly rather than queued. The stack is passed along because this can run inside
    // avahi_server_new, before Server::start has stored the handle.
    static void serverState(AvahiServer *server, AvahiServerState state, void *userdata)
    {
        static_cast<Server *>(userdata)->onState(server, state);
    }

    static void groupState(AvahiServer *, AvahiSEntryGroup *, AvahiEntryGroupState state, void *userdata)
    {
        static_cast<Provider *>(userdata)->onGroupState(state);
    }

    static void instanceEvent(AvahiSServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char *name, const char *, const char *,
                              AvahiLookupResultFlags, void *userdata)
    {
        auto *browser = static_cast<Browser *>(userdata);
        // The error code is read only while the Server still holds a stack handle; otherwise a
        // generic failure is reported.
        if (event == AVAHI_BROWSER_FAILURE) {
            qCWarning(mdnsLog) << "Browsing for" << browser->type << "failed:"
                               << avahi_strerror(browser->server && browser->server->handle()
                                                     ? avahi_server_errno(browser->server->handle())
                                                     : AVAHI_ERR_FAILURE);
            return;
        }
        // Events other than a new or removed instance, and events without a name, are ignored.
        if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || !name)
            return;
        // Detach increments the generation, so a queued call that runs after the stack was stopped
        // or the browser reattached is discarded. The name is copied so the queued call holds its
        // own data, and the call is dropped if the Browser is destroyed before it runs.
        const quint64 generation = browser->generation;
        QMetaObject::invokeMethod(
            browser,
            [browser, generation, path = pathOf(interface, protocol), present = event == AVAHI_BROWSER_NEW,
             instance = QByteArray(name)] {
                if (generation == browser->generation)
                    browser->onInstance(path, present, instance);
            },
            Qt::QueuedConnection);
    }

    static void targetEvent(AvahiSRecordBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, AvahiRecord *record, AvahiLookupResultFlags, void *userdata)
    {
        // Only SRV records with a target name are kept; the cache key is built from the record's
        // own name.
        if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || !record
            || record->key->type != AVAHI_DNS_TYPE_SRV || !record->data.srv.name)
            return;
        auto *browser = static_cast<Browser *>(userdata);
        const quint64 generation = browser->generation;
        QMetaObject::invokeMethod(
            browser,
            [browser, generation, key = Cache::key(record->key->name, AVAHI_DNS_TYPE_SRV),
             path = pathOf(interface, protocol), present = event == AVAHI_BROWSER_NEW,
             value = targetValue(record->data.srv.port, record->data.srv.name)] {
                if (generation == browser->generation)
                    browser->onTarget(key, path, present, value);
            },
            Qt::QueuedConnection);
    }

    static void addressEvent(AvahiSRecordBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, AvahiRecord *record, AvahiLookupResultFlags, void *userdata)
    {
        if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || !record)
            return;
        QByteArray value;
        if (record->key->type == AVAHI_DNS_TYPE_A)
            value = QByteArray(reinterpret_cast<const char *>(&record->data.a.address.address), 4);
        else if (record->key->type == AVAHI_DNS_TYPE_AAAA)
            value = QByteArray(reinterpret_cast<const char *>(record->data.aaaa.address.address), 16);
        else
            return;
        auto *resolver = static_cast<Resolver *>(userdata);
        const quint64 generation = resolver->generation;
        QMetaObject::invokeMethod(
            resolver,
            [resolver, generation, key = Cache::key(record->key->name, record->key->type),
             path = pathOf(interface, protocol), present = event == AVAHI_BROWSER_NEW, value] {
                if (generation == resolver->generation)
                    resolver->onRecord(key, path, present, value);
            },
            Qt::QueuedConnection);
    }

    // A browser for the records of one name and type on every interface and protocol, through multicast DNS.
    static AvahiSRecordBrowser *recordBrowser(AvahiServer *server, const QByteArray &name, quint16 type,
                                              AvahiSRecordBrowserCallback callback, void *userdata)
    {
        // Class IN and the given type, looked up on every interface and protocol.
        AvahiKey *key = avahi_key_new(name.constData(), AVAHI_DNS_CLASS_IN, type);
        if (!key)
            return nullptr;
        AvahiSRecordBrowser *browser = avahi_s_record_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key,
                                                                  AVAHI_LOOKUP_USE_MULTICAST, callback, userdata);
        // The local reference to the key is released whether or not the browser was created; on
        // failure nullptr is returned after the warning.
        avahi_key_unref(key);
        if (!browser)
            qCWarning(mdnsLog) << "Cannot look up" << name << ":" << avahi_strerror(avahi_server_errno(server));
        return browser;
    }
};

// ---- Server ------------------------------------------------------------------------------------------------

Server::Server(QObject *parent) : QObject(parent)
{
    // The log function is set for the whole process, once for each Server constructed.
    avahi_set_log_function(logFromStack);
    retryTimer.setSingleShot(true);
    retryTimer.setInterval(RetryMs);
    // A retry first frees any stack left over (non-final, so dependants may attach again), then
    // creates a new one.
    connect(&retryTimer, &QTimer::timeout, this, [this] {
        stop(false);
        start();
    });
    // Objects built later attach at once in their constructors when the stack already exists.
    start();
}

Server::~Server()
{
    // The timer is stopped first so no retry can create a stack during destruction.
    retryTimer.stop();
    stop(true);
}

void Server::start()
{
    // Does nothing while a stack exists, so repeated calls are harmless.
    if (server)
        return;
    // The Poll is created once and kept across restarts.
    if (!poll)
        poll = std::make_unique<Poll>();
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // Only what discovery needs: the host's addresses under its name, and the services added by providers. The
    // services of this system are reached over IPv4 only, so the host is announced with its IPv4 addresses only
    // (IPv6 addresses of other hosts are still seen, in the IPv4 traffic).
    config.use_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    int error = 0;
    // Engine::serverState may run during this call; Server::server is still null then, so onState
    // works on the handle it is passed.
    AvahiServer *created = avahi_server_new(poll->api(), &config, Engine::serverState, this, &error);
    avahi_server_config_free(&config);
    // Only the first failure of a series is logged; later ones stay silent until a start succeeds,
    // which logs that the stack started.
    if (!created) {
        if (!startFailed)
            qCCritical(mdnsLog).noquote() << "Multicast DNS cannot start:" << avahi_strerror(error)
                                          << QStringLiteral("(trying again every %1 s)").arg(RetryMs / 1000);
        startFailed = true;
        retryTimer.start();
        return;
    }
    if (startFailed)
        qCInfo(mdnsLog) << "Multicast DNS started";
    startFailed = false;
    server = created;
    // Started comes before hostnameChanged, so providers have their entry group when they are
    // asked to announce.
    emit started();
    // The host name may have been established while the stack was being created.
    if (running)
        emit hostnameChanged();
}

void Server::stop(bool final)
{
    // Does nothing without a stack, so both the retry timer and the destructor can call it.
    if (!server)
        return;
    // Emitted before avahi_server_free so providers, browsers and resolvers free their groups and
    // browsers while the stack they belong to still exists.
    emit stopping(final);
    const bool wasRunning = running;
    running = false;
    avahi_server_free(server);
    server = nullptr;
    // After running is cleared hostname() is empty, so listeners see the name go; a final stop
    // skips this.
    if (wasRunning && !final)
        emit hostnameChanged();
}

void Server::restartLater()
{
    // A running countdown is left alone, so repeated failures do not push the retry further away.
    if (!retryTimer.isActive())
        retryTimer.start();
}

QByteArray Server::hostname() const
{
    // Empty until the stack reports RUNNING; otherwise the FQDN with a trailing dot, e.g.
    // "box.local" becomes "box.local.".
    if (!server || !running)
        return {};
    return QByteArray(avahi_server_get_host_name_fqdn(server)) + '.';
}

void Server::onState(AvahiServer *stack, int state)
{
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        running = true;
        emit hostnameChanged();
        break;
    case AVAHI_SERVER_COLLISION: {
        // std::exchange returns the old value, so hostnameChanged is emitted only when the name
        // was established before.
        if (std::exchange(running, false))
            emit hostnameChanged();
        // Another host has our name: move to the next alternative, as multicast DNS expects.
        const char *taken = avahi_server_get_host_name(stack);
        char *next = avahi_alternative_host_name(taken);
        qCWarning(mdnsLog) << "Host name" << taken << "is taken on the network, trying" << next;
        avahi_server_set_host_name(stack, next);
        // The alternative name is allocated by avahi and freed with avahi_free.
        avahi_free(next);
        break;
    }
    case AVAHI_SERVER_FAILURE:
        qCCritical(mdnsLog) << "Multicast DNS failed:" << avahi_strerror(avahi_server_errno(stack))
                            << "- starting again shortly";
        if (std::exchange(running, false))
            emit hostnameChanged();
        // The stack is not freed inside its own callback; the retry timer frees and recreates it
        // later from the event loop.
        restartLater();
        break;
    // Any other state clears running, so hostname() stays empty until RUNNING is reported again.
    default: // registering the host name (again)
        if (std::exchange(running, false))
            emit hostnameChanged();
        break;
    }
}

// ---- Cache -------------------------------------------------------------------------------------------------

Cache::Cache(QObject *parent) : QObject(parent) {}

Cache::Key Cache::key(const QByteArray &name, quint16 type)
{
    // Names are compared without their final dot and in lowercase: "Box.Local." and "box.local"
    // with the same type give the same key.
    return {withoutFinalDot(name).toLower(), type};
}

void Cache::follow(const Key &key)
{
    // The first follow creates the set; each follow must be matched by one unfollow.
    ++sets[key].followers;
}

void Cache::unfollow(const Key &key)
{
    const auto set = sets.find(key);
    // When the last follower leaves, the key and all its values are dropped.
    if (set != sets.end() && --set->followers <= 0)
        sets.erase(set);
}

// Returns true only when the value is new for the key. A key nobody follows accepts nothing, and a
// value already present on another path only gains this path.
bool Cache::insert(const Key &key, const QByteArray &value, Path path)
{
    const auto set = sets.find(key);
    if (set == sets.end())
        return false;
    for (auto &entry : set->values) {
        if (entry.first == value) {
            entry.second.insert(path);
            return false;
        }
    }
    set->values.append({value, {path}});
    return true;
}

// Returns true only when the last path holding the value goes. A value seen on interfaces 2 and 3:
// removing it on 2 returns false, then removing it on 3 erases it and returns true.
bool Cache::remove(const Key &key, const QByteArray &value, Path path)
{
    const auto set = sets.find(key);
    if (set == sets.end())
        return false;
    for (auto entry = set->values.begin(); entry != set->values.end(); ++entry) {
        if (entry->first != value)
            continue;
        // A path the value was not seen on leaves it untouched.
        if (!entry->second.remove(path) || !entry->second.isEmpty())
            return false;
        set->values.erase(entry);
        return true;
    }
    return false;
}

// Values come in insertion order, so the last one is the most recently added.
QList<QByteArray> Cache::values(const Key &key) const
{
    QList<QByteArray> present;
    const auto set = sets.constFind(key);
    if (set != sets.constEnd())
        for (const auto &entry : set->values)
            present.append(entry.first);
    return present;
}

// Followers stay; only the values go, so the key accepts new records at once.
void Cache::clear(const Key &key)
{
    const auto set = sets.find(key);
    if (set != sets.end())
        set->values.clear();
}

// ---- Hostname ----------------------------------------------------------------------------------------------

Hostname::Hostname(Server *server, QObject *parent) : QObject(parent), server(server), current(server->hostname())
{
    // hostnameChanged of this object fires only when the name actually changes, including to empty
    // when it is lost.
    connect(server, &Server::hostnameChanged, this, [this] {
        const QByteArray now = this->server ? this->server->hostname() : QByteArray();
        if (now == current)
            return;
        current = now;
        if (!current.isEmpty())
            qCInfo(mdnsLog) << "Host name" << current << "established";
        emit hostnameChanged(current);
    });
}

// ---- Provider ----------------------------------------------------------------------------------------------

Provider::Provider(Server *server, Hostname *hostname, QObject *parent)
    : QObject(parent), server(server), hostname(hostname)
{
    connect(server, &Server::started, this, &Provider::attach);
    connect(server, &Server::stopping, this, &Provider::detach);
    connect(hostname, &Hostname::hostnameChanged, this, &Provider::announce);
    // Attaches at once in case the stack already exists; otherwise the started signal does it.
    attach();
}

Provider::~Provider()
{
    // Freeing the group withdraws the service from the network.
    detach();
}

void Provider::attach()
{
    // Only one group exists at a time, and none without a stack.
    if (group || !server || !server->handle())
        return;
    group = avahi_s_entry_group_new(server->handle(), Engine::groupState, this);
    if (!group) {
        qCCritical(mdnsLog) << "Cannot announce a service:" << avahi_strerror(avahi_server_errno(server->handle()));
        return;
    }
    announce();
}

void Provider::detach()
{
    // The pointer is cleared so that attach can create a fresh group after a restart.
    if (group)
        avahi_s_entry_group_free(group);
    group = nullptr;
}

void Provider::update(const Service &service)
{
    this->service = service;
    wanted = true;
    // The candidate starts again from the service's own name, discarding any alternative taken
    // after a collision.
    candidate = service.name();
    announce();
}

void Provider::announce()
{
    // Nothing is announced before the first update or while there is no group.
    if (!wanted || !group)
        return;
    // Each announce clears the group first, so the new entry replaces any earlier one rather than
    // adding to it.
    avahi_s_entry_group_reset(group);
    // The service points at the host name; until that is established there is nothing to point at.
    if (!hostname || !hostname->isRegistered())
        return;
    // An empty name falls back to the first label of the host name: "box.local." gives "box".
    if (candidate.isEmpty())
        candidate = hostname->hostname().left(hostname->hostname().indexOf('.'));
    const auto [type, domain] = splitType(service.type());
    // The name reaches avahi as a C string, so an embedded NUL byte is refused here instead of
    // truncating the name.
    int error = candidate.contains('\0') ? AVAHI_ERR_INVALID_SERVICE_NAME : AVAHI_OK;
    if (error == AVAHI_OK)
        error = avahi_server_add_service_strlst(server->handle(), group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiPublishFlags>(0), candidate.constData(),
                                                type.constData(), domain.constData(), nullptr, service.port(),
                                                nullptr);
    if (error == AVAHI_OK)
        error = avahi_s_entry_group_commit(group);
    // On failure the group is left empty; the next update or host name change tries again.
    if (error < 0) {
        qCCritical(mdnsLog) << "Cannot announce service" << candidate << ":" << avahi_strerror(error);
        avahi_s_entry_group_reset(group);
        return;
    }
    qCInfo(mdnsLog) << "Announcing service" << candidate << "of type" << service.type() << "on port"
                    << service.port();
}

void Provider::onGroupState(int state)
{
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        qCInfo(mdnsLog) << "Service" << candidate << "established";
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host announces a service of this name: take the next alternative and announce that.
        char *next = avahi_alternative_service_name(candidate.constData());
        qCWarning(mdnsLog) << "Service name" << candidate << "is taken on the network, trying" << next;
        // The announcement is queued instead of made here, so the group is not reset from inside
        // avahi's callback.
        candidate = next;
        avahi_free(next);
        QMetaObject::invokeMethod(this, &Provider::announce, Qt::QueuedConnection);
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        // Only logged; nothing is retried here.
        qCCritical(mdnsLog) << "Announcing service" << candidate << "failed:"
                            << avahi_strerror(server && server->handle() ? avahi_server_errno(server->handle())
                                                                         : AVAHI_ERR_FAILURE);
        break;
    default:
        break;
    }
}

// ---- Browser -----------------------------------------------------------------------------------------------

Browser::Browser(Server *server, const QByteArray &type, Cache *cache, QObject *parent)
    : QObject(parent), server(server), cache(cache), type(type)
{
    connect(server, &Server::started, this, &Browser::attach);
    connect(server, &Server::stopping, this, &Browser::detach);
    attach();
}

Browser::~Browser()
{
    // A final detach neither clears the cache nor emits serviceRemoved.
    detach(true);
}

void Browser::attach()
{
    if (browser || !server || !server->handle())
        return;
    const auto [serviceType, domain] = splitType(type);
    // Instances are reported on every interface and protocol through Engine::instanceEvent.
    browser = avahi_s_service_browser_new(server->handle(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          serviceType.constData(), domain.constData(),
                                          static_cast<AvahiLookupFlags>(0), Engine::instanceEvent, this);
    if (!browser)
        qCCritical(mdnsLog) << "Cannot browse for" << type << ":"
                            << avahi_strerror(avahi_server_errno(server->handle()));
}

void Browser::detach(bool final)
{
    // Queued events from the browsers being freed now carry an old generation and are dropped.
    ++generation;
    // keys() returns a copy, so forget can erase entries while the loop runs.
    for (const QByteArray &name : instances.keys()) {
        // What the gone stack saw is no longer backed by anything; a restarted one reports it anew.
        if (!final && cache)
            cache->clear(instances.value(name).targetKey);
        // On a restart each service already added is reported removed; on destruction nothing is
        // emitted.
        forget(name, !final);
    }
    if (browser)
        avahi_s_service_browser_free(browser);
    browser = nullptr;
}

void Browser::onInstance(Cache::Path path, bool present, const QByteArray &name)
{
    // An instance is forgotten only when no interface and protocol reports it any longer.
    if (!present) {
        const auto instance = instances.find(name);
        if (instance != instances.end()) {
            instance->paths.remove(path);
            if (instance->paths.isEmpty())
                forget(name, true);
        }
        return;
    }
    Instance &instance = instances[name];
    instance.paths.insert(path);
    // The SRV lookup starts once per instance; later reports on other paths only add the path.
    if (instance.target || !server || !server->handle() || !cache)
        return;
    // Its target (host name and port) comes from its SRV record.
    const auto [serviceType, domain] = splitType(type);
    char fullName[AVAHI_DOMAIN_NAME_MAX];
    // Names that do not join into a valid DNS name within AVAHI_DOMAIN_NAME_MAX bytes are dropped.
    if (avahi_service_name_join(fullName, sizeof fullName, name.constData(), serviceType.constData(),
                                domain.constData())
        < 0) {
        qCWarning(mdnsLog) << "Ignoring service" << name << "of type" << type << ": its name is not usable";
        instances.remove(name);
        return;
    }
    instance.service.setName(name);
    instance.service.setType(type);
    instance.targetKey = Cache::key(fullName, AVAHI_DNS_TYPE_SRV);
    // Lets onTarget find the instance from the key of an incoming SRV record.
    targets.insert(instance.targetKey, name);
    // Following comes before the lookup starts so the cache accepts the records it reports.
    cache->follow(instance.targetKey);
    instance.target = Engine::recordBrowser(server->handle(), fullName, AVAHI_DNS_TYPE_SRV, Engine::targetEvent, this);
    // Another browser on the same cache may know it already.
    refresh(name);
}

void Browser::onTarget(const Cache::Key &key, Cache::Path path, bool present, const QByteArray &value)
{
    // An unknown key yields a null array, so records of forgotten instances are ignored.
    const QByteArray name = targets.value(key);
    if (name.isNull() || !cache)
        return;
    if (present)
        cache->insert(key, value, path);
    else
        cache->remove(key, value, path);
    // Refreshed even when the cache did not change, so a value first seen by another browser is
    // picked up.
    refresh(name);
}

void Browser::refresh(const QByteArray &name)
{
    const auto instance = instances.find(name);
    if (instance == instances.end() || !cache)
        return;
    // The newest target wins; when the last one goes, the service keeps the one it had until it is removed.
    const QList<QByteArray> values = cache->values(instance->targetKey);
    if (values.isEmpty())
        return;
    // The most recently added value is used.
    const QByteArray &latest = values.last();
    Service service = instance->service;
    // The bytes 1F 90 followed by "box.local" give port 8080 and host name "box.local.".
    service.setPort(qFromBigEndian<quint16>(latest.constData()));
    service.setHostname(latest.mid(2) + '.');
    // The first complete target emits serviceAdded; later changes emit serviceUpdated only when
    // the service differs.
    if (!instance->added) {
        instance->added = true;
        instance->service = service;
        emit serviceAdded(service);
    } else if (service != instance->service) {
        instance->service = service;
        emit serviceUpdated(service);
    }
}

void Browser::forget(const QByteArray &name, bool announce)
{
    const auto instance = instances.find(name);
    if (instance == instances.end())
        return;
    if (instance->target)
        avahi_s_record_browser_free(instance->target);
    // Only an instance whose key was set follows one in the cache.
    if (cache && !instance->targetKey.first.isEmpty())
        cache->unfollow(instance->targetKey);
    targets.remove(instance->targetKey);
    // Copied before erase, which invalidates the iterator.
    const Service service = instance->service;
    const bool added = instance->added;
    instances.erase(instance);
    if (added && announce)
        emit serviceRemoved(service);
}

// ---- Resolver ----------------------------------------------------------------------------------------------

Resolver::Resolver(Server *server, const QByteArray &name, Cache *cache, QObject *parent)
    : QObject(parent), server(server), cache(cache), name(withoutFinalDot(name)),
      keys{Cache::key(name, AVAHI_DNS_TYPE_A), Cache::key(name, AVAHI_DNS_TYPE_AAAA)}
{
    // Both keys are followed for the whole life of the resolver, not only while attached, so the
    // cache keeps accepting its records.
    if (cache)
        for (const Cache::Key &key : keys)
            cache->follow(key);
    connect(server, &Server::started, this, &Resolver::attach);
    connect(server, &Server::stopping, this, [this](bool final) {
        detach();
        // What the gone stack saw is no longer backed by anything; a restarted one reports it anew.
        if (!final && this->cache)
            for (const Cache::Key &key : keys)
                this->cache->clear(key);
        // Cleared so that addresses seen again after a restart are reported once more.
        reported.clear();
    });
    attach();
    // What the cache knows already is reported at once, from the event loop, once someone can listen.
    QMetaObject::invokeMethod(this, &Resolver::report, Qt::QueuedConnection);
}

Resolver::~Resolver()
{
    detach();
    if (cache)
        for (const Cache::Key &key : keys)
            cache->unfollow(key);
}

// Comparing the A key is enough, as both keys share the name; "Box.Local." matches a resolver for
// "box.local".
bool Resolver::resolves(const QByteArray &host) const
{
    return Cache::key(host, AVAHI_DNS_TYPE_A) == keys[0];
}

void Resolver::attach()
{
    // Both browsers are created together, so checking the first one suffices.
    if (browsers[0] || !server || !server->handle())
        return;
    browsers[0] = Engine::recordBrowser(server->handle(), name, AVAHI_DNS_TYPE_A, Engine::addressEvent, this);
    browsers[1] = Engine::recordBrowser(server->handle(), name, AVAHI_DNS_TYPE_AAAA, Engine::addressEvent, this);
}

void Resolver::detach()
{
    // Queued address events from the freed browsers are dropped by the generation check.
    ++generation;
    for (AvahiSRecordBrowser *&browser : browsers) {
        if (browser)
            avahi_s_record_browser_free(browser);
        browser = nullptr;
    }
}

void Resolver::onRecord(const Cache::Key &key, Cache::Path path, bool present, const QByteArray &value)
{
    if (!cache)
        return;
    if (present)
        cache->insert(key, value, path);
    else
        cache->remove(key, value, path);
    // Reports after every change, whether or not the cache content changed.
    report();
}

void Resolver::report()
{
    if (!cache)
        return;
    // The union of the IPv4 and IPv6 values now present, used to forget addresses that went away.
    QSet<QByteArray> present;
    for (const Cache::Key &key : keys)
        for (const QByteArray &value : cache->values(key))
            present.insert(value);
    // An address that went away may be reported again when it comes back.
    reported.intersect(present);
    // Each address is emitted once while it stays present; the same value is never emitted twice
    // in a row.
    for (const Cache::Key &key : keys) {
        for (const QByteArray &value : cache->values(key)) {
            if (reported.contains(value))
                continue;
            reported.insert(value);
            if (value.size() == 4)
                emit resolved(QHostAddress(qFromBigEndian<quint32>(value.constData())));
            else
                emit resolved(QHostAddress(reinterpret_cast<const quint8 *>(value.constData())));
        }
    }
}

} // namespace DnsSd
