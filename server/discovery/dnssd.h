#pragma once

// DNS service discovery over multicast DNS, as a handful of Qt objects over avahi-core's embeddable stack:
// a server, the record cache that browsing shares, the host name, a provider that announces one service, a
// browser for one service type and a resolver for one host name. Everything runs on the event loop of the
// thread that owns the server, through the main loop of avahipoll.h; nothing here blocks or starts a thread.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <memory>

struct AvahiServer;
struct AvahiSEntryGroup;
struct AvahiSServiceBrowser;
struct AvahiSRecordBrowser;

Q_DECLARE_LOGGING_CATEGORY(mdnsLog)

namespace DnsSd {

class Poll;
struct Engine;

// One service instance. The type and the host name are fully qualified with a final dot
// ("_corvane._tcp.local.", "host.local."); the name is the instance name alone, as UTF-8.
class Service
{
public:
    QByteArray name() const { return serviceName; }
    void setName(const QByteArray &name) { serviceName = name; }
    QByteArray type() const { return serviceType; }
    void setType(const QByteArray &type) { serviceType = type; }
    QByteArray hostname() const { return host; }
    void setHostname(const QByteArray &hostname) { host = hostname; }
    quint16 port() const { return servicePort; }
    void setPort(quint16 port) { servicePort = port; }

    bool operator==(const Service &other) const = default;

private:
    QByteArray serviceName;
    QByteArray serviceType;
    QByteArray host;
    quint16 servicePort = 0;
};

// The multicast DNS responder and querier that the other objects work through.
//
// It starts at once; when the stack cannot start (no sockets for multicast DNS, for example because another
// program holds port 5353 for itself) or fails later, it logs why and tries again every few seconds. The objects
// built on it take up their work whenever it (re)starts. A conflict over the host name is settled by moving to
// the next free alternative ("host-2", "host-3", ...).
class Server : public QObject
{
    Q_OBJECT
public:
    explicit Server(QObject *parent = nullptr);
    ~Server() override;

    // The running stack, or null while there is none.
    AvahiServer *handle() const { return server; }
    // The host name once established on the network, fully qualified with a final dot; empty until then.
    QByteArray hostname() const;

signals:
    // The stack has been created: objects built on the server create their lookups and announcements.
    void started();
    // The stack is about to be freed: objects let go of everything they have in it. `final` when the server
    // itself is going.
    void stopping(bool final);
    // The host name became established, changed, or is no longer established.
    void hostnameChanged();

private:
    friend struct Engine;

    void start();
    void stop(bool final);
    void restartLater();
    void onState(AvahiServer *server, int state);

    std::unique_ptr<Poll> poll;
    AvahiServer *server = nullptr;
    bool running = false;
    bool startFailed = false;
    QTimer retryTimer;
};

// The records seen by browsing, shared by the browser and the resolvers: for each record set (name and type)
// the values currently present, each with the network paths (interface and protocol) it was seen on. A value
// counts as present while at least one path has it. A record set is kept while at least one object follows it,
// so a new follower learns at once what is already known.
class Cache : public QObject
{
public:
    using Path = QPair<int, int>;
    using Key = QPair<QByteArray, quint16>;

    explicit Cache(QObject *parent = nullptr);

    static Key key(const QByteArray &name, quint16 type);

    void follow(const Key &key);
    void unfollow(const Key &key);
    // True when the value was on no path before.
    bool insert(const Key &key, const QByteArray &value, Path path);
    // True when the value was present and is now on no path any more.
    bool remove(const Key &key, const QByteArray &value, Path path);
    // The present values, oldest first.
    QList<QByteArray> values(const Key &key) const;
    // Drops the values of a record set (the stack that saw them has gone).
    void clear(const Key &key);

private:
    struct RecordSet
    {
        int followers = 0;
        QList<QPair<QByteArray, QSet<Path>>> values;
    };
    QHash<Key, RecordSet> sets;
};

// This machine's host name on the network, as the server has established it.
class Hostname : public QObject
{
    Q_OBJECT
public:
    explicit Hostname(Server *server, QObject *parent = nullptr);

    // Fully qualified with a final dot; empty while no name is established.
    QByteArray hostname() const { return current; }
    bool isRegistered() const { return !current.isEmpty(); }

signals:
    void hostnameChanged(const QByteArray &hostname);

private:
    QPointer<Server> server;
    QByteArray current;
};

// Announces one service under the host name while it exists; deleting it ends the announcement.
//
// The service is announced once the host name is established, and again after the host name changes. When
// another host already uses the instance name, the provider moves to the next free alternative ("Name #2",
// "Name #3", ...) and announces that, as multicast DNS asks. A service without a name is announced under the
// first label of the host name.
class Provider : public QObject
{
    Q_OBJECT
public:
    Provider(Server *server, Hostname *hostname, QObject *parent = nullptr);
    ~Provider() override;

    void update(const Service &service);
    // The instance name under which the service is (being) announced; empty before update().
    QByteArray announcedName() const { return candidate; }

private:
    friend struct Engine;

    void attach();
    void detach();
    void announce();
    void onGroupState(int state);

    QPointer<Server> server;
    QPointer<Hostname> hostname;
    AvahiSEntryGroup *group = nullptr;
    Service service;
    bool wanted = false;
    QByteArray candidate;
};

// Follows the services of one type: a service is added once its host name and port are known, updated when
// they change, and removed when its last announcement on any network path has gone.
class Browser : public QObject
{
    Q_OBJECT
public:
    Browser(Server *server, const QByteArray &type, Cache *cache, QObject *parent = nullptr);
    ~Browser() override;

signals:
    void serviceAdded(const DnsSd::Service &service);
    void serviceUpdated(const DnsSd::Service &service);
    void serviceRemoved(const DnsSd::Service &service);

private:
    friend struct Engine;

    struct Instance
    {
        QSet<Cache::Path> paths;
        AvahiSRecordBrowser *target = nullptr;
        Cache::Key targetKey;
        Service service;
        bool added = false;
    };

    void attach();
    void detach(bool final);
    void onInstance(Cache::Path path, bool present, const QByteArray &name);
    void onTarget(const Cache::Key &key, Cache::Path path, bool present, const QByteArray &value);
    void refresh(const QByteArray &name);
    void forget(const QByteArray &name, bool announce);

    QPointer<Server> server;
    QPointer<Cache> cache;
    QByteArray type;
    AvahiSServiceBrowser *browser = nullptr;
    // Events of the stack are taken up on the event loop; those of a stack that has gone since are dropped.
    quint64 generation = 0;
    QMap<QByteArray, Instance> instances;
    QHash<Cache::Key, QByteArray> targets; // instance name by the key of its target record
};

// Finds the addresses of one host name: `resolved` once for each IPv4 or IPv6 address found, and again for an
// address that went away and came back.
class Resolver : public QObject
{
    Q_OBJECT
public:
    Resolver(Server *server, const QByteArray &name, Cache *cache, QObject *parent = nullptr);
    ~Resolver() override;

    // Whether this resolves the host `name` (as DNS compares names: letter case and a final dot aside).
    bool resolves(const QByteArray &name) const;

signals:
    void resolved(const QHostAddress &address);

private:
    friend struct Engine;

    void attach();
    void detach();
    void onRecord(const Cache::Key &key, Cache::Path path, bool present, const QByteArray &value);
    void report();

    QPointer<Server> server;
    QPointer<Cache> cache;
    QByteArray name;
    Cache::Key keys[2];
    AvahiSRecordBrowser *browsers[2] = {nullptr, nullptr};
    quint64 generation = 0;
    // The addresses already reported, as raw bytes.
    QSet<QByteArray> reported;
};

} // namespace DnsSd

Q_DECLARE_METATYPE(DnsSd::Service)
