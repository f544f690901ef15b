// Mdns on this process's event loop, on the LAN of a test bed, against Python's zeroconf in the bed's LAN hosts
// as another server of this kind and as a browser. ctest runs these in a bed (discovery.MdnsNetwork); run directly,
// outside a bed, they are skipped.
#include "mdns.h"
#include "simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>


namespace {

// PeerMs bounds starting the Python peer and its answers to register and unregister. NetworkMs
// bounds waits for what crosses the network, and is the default for wait.
constexpr int PeerMs = 30000;
constexpr int NetworkMs = 20000;

// tests/net/mdnspeer.py in a namespace: zeroconf registering services and browsing, reporting as JSON lines.
class Peer
{
public:
    // Runs the peer through `ip netns exec` in the given namespace. Succeeds only once the process
    // has started and its "ready" event has arrived.
    bool start(const QString &ns)
    {
        // The peer's standard error goes to the test's own, so only standard output is parsed as
        // events.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connected before start, so no output is missed. take runs only while an event loop
        // turns, as inside waitFor.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { take(); });
        process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                             QStringLiteral("/usr/bin/python3"),
                                             QStringLiteral(CORVANE_SOURCE_DIR "/tests/net/mdnspeer.py")});
        // wait returns empty both on timeout and when the process stops, so a peer that dies
        // before "ready" fails start at once.
        return process.waitForStarted(PeerMs) && !wait([](const QJsonObject &e) { return is(e, "ready"); }).isEmpty();
    }

    // Closing standard input first lets the peer end by itself. After five seconds it is killed
    // and waited for once more.
    ~Peer()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // An event without an "event" field gives an empty string and matches no kind.
    static bool is(const QJsonObject &event, const char *kind) { return event.value("event").toString() == kind; }

    // The index the next event will get. Passed as `from`, it skips events from before an
    // operation, such as an older "added" for the same name.
    qsizetype mark() const { return events.size(); }

    // The first event from `from` on that matches, turning the event loop meanwhile; empty when none came.
    QJsonObject wait(const std::function<bool(const QJsonObject &)> &match, qsizetype from = 0, int ms = NetworkMs)
    {
        // Each pass rescans from `from`, so events taken in during the wait are found. A stopped
        // process ends the wait early, with found still empty.
        QJsonObject found;
        waitFor(
            [&] {
                for (qsizetype i = from; i < events.size(); ++i)
                    if (match(events[i])) {
                        found = events[i];
                        return true;
                    }
                return process.state() == QProcess::NotRunning;
            },
            ms);
        return found;
    }

    bool registerService(const QString &name, const QStringList &addresses, const QString &host)
    {
        // Only answers after this mark count, so a "registered" for an earlier service does not
        // satisfy this call.
        const qsizetype from = mark();
        send({{"op", "register"}, {"name", name}, {"port", 23}, {"addresses", QJsonArray::fromStringList(addresses)},
              {"host", host}});
        // An "error" ends the wait as well, so a refused registration fails at once instead of
        // after PeerMs.
        const QJsonObject answer = wait([](const QJsonObject &e) { return is(e, "registered") || is(e, "error"); },
                                        from, PeerMs);
        return is(answer, "registered");
    }

    bool unregisterService(const QString &name)
    {
        const qsizetype from = mark();
        send({{"op", "unregister"}, {"name", name}});
        // Only "unregistered" ends this wait. Any other answer leaves it running for the full
        // PeerMs.
        return !wait([](const QJsonObject &e) { return is(e, "unregistered"); }, from, PeerMs).isEmpty();
    }

    // Sends without waiting. The browser's "added" and "removed" events arrive later through take.
    void browse() { send({{"op", "browse"}}); }

    // The browser's event of a kind for an instance name.
    QJsonObject seen(const char *kind, const QString &name, qsizetype from = 0)
    {
        // Both kind and name must match. With from left at 0, any earlier matching event counts.
        return wait([&](const QJsonObject &e) { return is(e, kind) && e.value("name").toString() == name; }, from);
    }

private:
    void send(const QJsonObject &request)
    {
        // The compact form keeps each request on one line, ended by a newline.
        process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    }

    void take()
    {
        // Output may arrive in pieces, so pending keeps an unfinished line until its newline. For
        // example, `{"event":"ready"}\n{"ev` yields one event and leaves `{"ev` pending.
        pending += process.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            // A line that is not a JSON object becomes an empty object, which no kind matches.
            events.append(QJsonDocument::fromJson(pending.left(end)).object());
            pending.remove(0, end + 1);
        }
    }

    QProcess process;
    QByteArray pending;
    QList<QJsonObject> events;
};

QStringList addressesOf(const QJsonObject &event)
{
    QStringList list;
    // Entries that are not strings become empty strings.
    for (const QJsonValue &value : event.value("addresses").toArray())
        list << value.toString();
    return list;
}

class MdnsNetwork : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bed = TestBedInfo::fromEnvironment();
        // peer(1) is used by some tests, so two LAN namespaces are needed.
        if (!bed.valid() || bed.lanNamespaces.size() < 2)
            GTEST_SKIP() << "needs the test bed with two LAN hosts: run through ctest (discovery.MdnsNetwork)";
    }

    // A peer that failed to start is still returned. The failure is recorded without ending the
    // test, and the peer's destructor stops the process.
    std::unique_ptr<Peer> peer(int host)
    {
        auto started = std::make_unique<Peer>();
        EXPECT_TRUE(started->start(bed.lanNamespaces[host])) << "zeroconf peer did not start";
        return started;
    }

    // Counts servicesChanged, notes what the list held right after each service was added, and collects what
    // each service's resolver found.
    void watch(Mdns &mdns)
    {
        // Every servicesChanged counts, including the one for an address that arrives after the
        // service was listed.
        QObject::connect(&mdns, &Mdns::servicesChanged, [this] { ++changes; });
        QObject::connect(mdns.browser, &DnsSd::Browser::serviceAdded, [this, &mdns](const DnsSd::Service &s) {
            const QString name = QString::fromUtf8(s.name());
            // Records the list entry as this slot finds it, together with the count of changes so
            // far. The entry is the address as text, empty for the null address, or "absent" when
            // the name is not listed.
            atAdd.insert(name, {mdns.services.contains(name) ? mdns.services.value(name).toString() : "absent",
                                changes});
            // found gathers every address the resolver reports, IPv6 ones included, whether or not
            // the list keeps them.
            QObject::connect(mdns.resolvers.value(name), &DnsSd::Resolver::resolved,
                             [this, name](const QHostAddress &address) { found[name].append(address); });
        });
    }

    TestBedInfo bed;
    int changes = 0;
    QMap<QString, QPair<QString, int>> atAdd;
    QMap<QString, QList<QHostAddress>> found;
};

TEST_F(MdnsNetwork, PublishedServiceSeenByZeroconfUntilSwitchedOff)
{
    auto browser = peer(0);
    browser->browse();
    Mdns mdns;
    // Before setPublished there is no provider, and the service has no name.
    EXPECT_EQ(mdns.provider, nullptr);
    EXPECT_TRUE(mdns.service.name().isEmpty());

    mdns.setPublished(true, "Alpha");
    ASSERT_NE(mdns.provider, nullptr);
    const QJsonObject added = browser->seen("added", "Alpha");
    ASSERT_FALSE(added.isEmpty()) << "zeroconf did not see the service";
    EXPECT_EQ(added.value("port").toInt(), 23);
    EXPECT_EQ(addressesOf(added), QStringList{bed.clientAddress});
    // The host in the peer's event must equal, byte for byte, the name the Mdns hostname object
    // registered.
    EXPECT_EQ(added.value("host").toString().toUtf8(), mdns.hostname->hostname());

    // The mark is taken before switching off, so only a removal caused by it counts.
    const qsizetype before = browser->mark();
    mdns.setPublished(false, "Ignored");
    EXPECT_EQ(mdns.provider, nullptr);
    EXPECT_EQ(mdns.service.name(), "Alpha") << "switching off keeps the last name";
    EXPECT_FALSE(browser->seen("removed", "Alpha", before).isEmpty()) << "the announcement did not end";
}

TEST_F(MdnsNetwork, DestroyedWhilePublishedWithdrawsTheService)
{
    auto browser = peer(0);
    browser->browse();
    qsizetype before = 0;
    {
        Mdns mdns;
        mdns.setPublished(true, "Gone");
        ASSERT_FALSE(browser->seen("added", "Gone").isEmpty());
        // The mark is taken inside the scope, so the removal seen must come from destroying mdns
        // at the closing brace.
        before = browser->mark();
    }
    EXPECT_FALSE(browser->seen("removed", "Gone", before).isEmpty()) << "no goodbye";
}

TEST_F(MdnsNetwork, PublishingTheSameNameAgainAnnouncesAnew)
{
    auto browser = peer(0);
    browser->browse();
    Mdns mdns;
    mdns.setPublished(true, "Beta");
    ASSERT_FALSE(browser->seen("added", "Beta").isEmpty());

    // A second publish under the same name must end the old announcement and make a new one, both
    // after this mark.
    const qsizetype before = browser->mark();
    mdns.setPublished(true, "Beta");
    ASSERT_NE(mdns.provider, nullptr);
    EXPECT_FALSE(browser->seen("removed", "Beta", before).isEmpty()) << "the old announcement did not end";
    EXPECT_FALSE(browser->seen("added", "Beta", before).isEmpty()) << "not announced again";
}

TEST_F(MdnsNetwork, BrowsedServiceIsListedThenResolvedThenDropped)
{
    auto server = peer(0);
    Mdns mdns;
    watch(mdns);
    // The peer announces Gamma with LAN host 0's address under a host name of its own.
    ASSERT_TRUE(server->registerService("Gamma", {bed.lanAddresses[0]}, "gamma-host.local."));

    ASSERT_TRUE(waitFor([&] { return mdns.services.value("Gamma") == QHostAddress(bed.lanAddresses[0]); },
                        NetworkMs))
        << "not listed with its address";
    EXPECT_EQ(atAdd.value("Gamma"), qMakePair(QString(), 0)) << "listed at once with the null address, no signal";
    EXPECT_GE(changes, 1) << "the address came without servicesChanged";
    EXPECT_TRUE(mdns.resolvers.contains("Gamma"));

    // Removal must bring at least one more servicesChanged beyond those counted so far.
    const int beforeRemoval = changes;
    ASSERT_TRUE(server->unregisterService("Gamma"));
    ASSERT_TRUE(waitFor([&] { return !mdns.services.contains("Gamma"); }, NetworkMs)) << "not dropped";
    EXPECT_FALSE(mdns.resolvers.contains("Gamma"));
    EXPECT_GT(changes, beforeRemoval);
}

TEST_F(MdnsNetwork, ServiceResolvingOnlyToIpv6KeepsTheNullAddress)
{
    auto server = peer(0);
    Mdns mdns;
    watch(mdns);
    ASSERT_TRUE(server->registerService("Delta", {"fd00::21"}, "delta-host.local."));
    // The wait is on found rather than on the list, because the list entry never changes for an
    // IPv6-only service.
    ASSERT_TRUE(waitFor([&] { return found.value("Delta").contains(QHostAddress("fd00::21")); }, NetworkMs))
        << "the IPv6 address was never resolved";
    EXPECT_TRUE(mdns.services.contains("Delta"));
    EXPECT_TRUE(mdns.services.value("Delta").isNull());
    // No servicesChanged at all: the entry keeps the null address it was listed with.
    EXPECT_EQ(changes, 0);
}

TEST_F(MdnsNetwork, OwnServiceLeavesTheListOnceResolvedWithoutSignal)
{
    Mdns mdns;
    watch(mdns);
    mdns.setPublished(true, "Self");
    // The own browser sees the own service like any other before it is recognised.
    ASSERT_TRUE(waitFor([&] { return atAdd.contains("Self"); }, NetworkMs)) << "own browser never saw the service";
    EXPECT_EQ(atAdd.value("Self").first, QString()) << "listed with the null address first";
    ASSERT_TRUE(waitFor([&] { return !mdns.services.contains("Self"); }, NetworkMs)) << "own service stays listed";
    EXPECT_EQ(changes, 0);
}

// Once this server no longer announces a name, the service that another host announces under it is listed: while
// nothing is announced, nothing is the own service.
TEST_F(MdnsNetwork, NameNoLongerAnnouncedIsListedForTheHostThatTakesItUp)
{
    auto other = peer(0);
    Mdns mdns;
    watch(mdns);
    QStringList removed;
    QObject::connect(mdns.browser, &DnsSd::Browser::serviceRemoved,
                     [&removed](const DnsSd::Service &s) { removed << QString::fromUtf8(s.name()); });
    mdns.setPublished(true, "Lab");
    // "Lab" must first be added by the own browser, then leave the list as the own service.
    ASSERT_TRUE(waitFor([&] { return atAdd.contains("Lab") && !mdns.services.contains("Lab"); }, NetworkMs))
        << "the own service was never seen and left out";
    // Switching off keeps "Lab" as the service's name, as the first test shows. The name then
    // stays in service.name() below, yet the other host's "Lab" must be listed.
    mdns.setPublished(false, "Lab");
    // The own browser has seen the own service go before the other host takes up the name.
    ASSERT_TRUE(waitFor([&] { return removed.contains("Lab"); }, NetworkMs));

    // Registered only after the removal, so the later "Lab" is the other host's alone.
    ASSERT_TRUE(other->registerService("Lab", {bed.lanAddresses[0]}, "lab-host.local."));
    EXPECT_TRUE(waitFor([&] { return mdns.services.value("Lab") == QHostAddress(bed.lanAddresses[0]); }, NetworkMs))
        << "the other host's service is left out";
    EXPECT_EQ(mdns.service.name(), "Lab");
}

// Two servers of this kind on one LAN: each lists the other, with its address, and not itself.
TEST_F(MdnsNetwork, ZeroconfServerAndThisOneListEachOther)
{
    auto other = peer(1);
    other->browse();
    // The other server browses and announces before this Mdns exists.
    ASSERT_TRUE(other->registerService("Other", {bed.lanAddresses[1]}, "other-host.local."));
    Mdns mdns;
    mdns.setPublished(true, "This");
    ASSERT_TRUE(waitFor([&] { return mdns.services.value("Other") == QHostAddress(bed.lanAddresses[1]); },
                        NetworkMs));
    const QJsonObject seen = other->seen("added", "This");
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(addressesOf(seen), QStringList{bed.clientAddress});
    // This server's own "This" is seen, then dropped, leaving only the other server.
    ASSERT_TRUE(waitFor([&] { return !mdns.services.contains("This"); }, NetworkMs));
    EXPECT_EQ(mdns.services.keys(), QStringList{"Other"});
}

// Another host already announces the name: this one moves to the alternative, lists the other host under the
// name, and still leaves itself out.
TEST_F(MdnsNetwork, NameConflictMovesToTheAlternativeName)
{
    auto holder = peer(0);
    auto browser = peer(1);
    browser->browse();
    // The holder announces before the Mdns is created, so "Taken" is listed before this server
    // asks for the name.
    ASSERT_TRUE(holder->registerService("Taken", {bed.lanAddresses[0]}, "taken-host.local."));
    Mdns mdns;
    ASSERT_TRUE(waitFor([&] { return mdns.services.value("Taken") == QHostAddress(bed.lanAddresses[0]); },
                        NetworkMs));

    mdns.setPublished(true, "Taken");
    const QJsonObject moved = browser->seen("added", "Taken #2");
    ASSERT_FALSE(moved.isEmpty()) << "not announced under the alternative";
    EXPECT_EQ(addressesOf(moved), QStringList{bed.clientAddress});
    EXPECT_EQ(mdns.provider->announcedName(), "Taken #2");
    EXPECT_EQ(mdns.service.name(), "Taken") << "the name asked for is kept";
    // The whole key list is compared: only "Taken" with the holder's address, and not this
    // server's "Taken #2".
    ASSERT_TRUE(waitFor([&] { return mdns.services.keys() == QStringList{"Taken"}; }, NetworkMs))
        << "own alternative stays listed";
    EXPECT_EQ(mdns.services.value("Taken"), QHostAddress(bed.lanAddresses[0]));
}

TEST_F(MdnsNetwork, ServiceWithoutNameIsAnnouncedUnderTheHostName)
{
    auto browser = peer(0);
    browser->browse();
    Mdns mdns;
    mdns.setPublished(true, QByteArray());
    // The announced name comes from the host name, so the test waits until the host name is
    // registered.
    ASSERT_TRUE(waitFor([&] { return mdns.hostname->isRegistered(); }, NetworkMs));
    const QByteArray host = mdns.hostname->hostname();
    // The first label of the host name: for "box.local." it is "box".
    const QString label = QString::fromUtf8(host.left(host.indexOf('.')));
    EXPECT_EQ(mdns.provider->announcedName(), label.toUtf8());
    EXPECT_FALSE(browser->seen("added", label).isEmpty());
    EXPECT_TRUE(mdns.service.name().isEmpty());
}

// Without multicast on the network nothing is announced or browsed, and nothing breaks; once multicast is there,
// both start.
TEST_F(MdnsNetwork, NetworkWithoutMulticastThenWithIt)
{
    // Multicast is switched off on eth0 first. Restore switches it back on even when an assertion
    // ends the test early.
    ASSERT_TRUE(runCommand("ip", {"link", "set", "eth0", "multicast", "off"}));
    struct Restore
    {
        ~Restore() { runCommand("ip", {"link", "set", "eth0", "multicast", "on"}); }
    } restore;
    auto server = peer(0);
    server->browse();
    ASSERT_TRUE(server->registerService("Loud", {bed.lanAddresses[0]}, "loud-host.local."));
    Mdns mdns;
    mdns.setPublished(true, "Quiet");
    // The stack runs, with no interface to work on.
    ASSERT_TRUE(waitFor([&] { return mdns.hostname->isRegistered(); }, NetworkMs));
    // Loud is announced, yet not listed while eth0 has no multicast.
    EXPECT_FALSE(mdns.services.contains("Loud"));

    // Once multicast is back, browsing and announcing must both start without any call on mdns.
    ASSERT_TRUE(runCommand("ip", {"link", "set", "eth0", "multicast", "on"}));
    EXPECT_TRUE(waitFor([&] { return mdns.services.value("Loud") == QHostAddress(bed.lanAddresses[0]); },
                        NetworkMs));
    EXPECT_FALSE(server->seen("added", "Quiet").isEmpty());
}

} // namespace
