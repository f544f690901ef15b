// The parts of the engine that need no network: the shared record cache, and a server that cannot start.
#include "dnssd.h"
#include "simulator.h"

#include <QUdpSocket>

#include <gtest/gtest.h>


namespace {

// Two distinct paths. The cache counts a value once for each path it was seen on, and these two
// let one value be held by both at once.
const DnsSd::Cache::Path Eth0v4{2, 0};
const DnsSd::Cache::Path Eth1v4{3, 0};

TEST(MdnsCache, ValueStaysWhileAnyPathHasIt)
{
    DnsSd::Cache cache;
    const auto key = DnsSd::Cache::key("Host.Local.", 1);
    EXPECT_EQ(key, DnsSd::Cache::key("host.local", 1)) << "names compare without case and final dot";
    // Without a follower the cache keeps nothing (see the next test), so the set is followed
    // before anything is inserted.
    cache.follow(key);

    // insert is true only when the value is new to the set as a whole. A value already held on
    // another path is not new.
    EXPECT_TRUE(cache.insert(key, "a", Eth0v4));
    EXPECT_FALSE(cache.insert(key, "a", Eth1v4)) << "the same value on a second path is not new";
    EXPECT_FALSE(cache.insert(key, "a", Eth1v4));
    EXPECT_TRUE(cache.insert(key, "b", Eth0v4));
    // Each value appears once in the list, though "a" was inserted on two paths.
    EXPECT_EQ(cache.values(key), (QList<QByteArray>{"a", "b"}));

    // remove is true only when the last path holding the value lets go of it. Here "a" leaves the
    // set at its removal from the second of its two paths.
    EXPECT_FALSE(cache.remove(key, "a", Eth0v4)) << "still seen on the other path";
    EXPECT_FALSE(cache.remove(key, "a", Eth0v4)) << "removing twice from one path changes nothing";
    EXPECT_TRUE(cache.remove(key, "a", Eth1v4));
    EXPECT_FALSE(cache.remove(key, "never", Eth1v4));
    EXPECT_EQ(cache.values(key), QList<QByteArray>{"b"});

    // clear drops every value on every path at once, but the follower stays: the next insert is
    // kept and counts as new.
    cache.clear(key);
    EXPECT_TRUE(cache.values(key).isEmpty());
    EXPECT_TRUE(cache.insert(key, "b", Eth0v4)) << "cleared values are new again";
}

TEST(MdnsCache, RecordSetsLiveWhileSomeoneFollowsThem)
{
    DnsSd::Cache cache;
    const auto key = DnsSd::Cache::key("host.local", 1);
    EXPECT_FALSE(cache.insert(key, "a", Eth0v4)) << "nobody follows the set: nothing is kept";
    EXPECT_TRUE(cache.values(key).isEmpty());

    // Following is counted: two follow calls take two unfollow calls before the set goes.
    cache.follow(key);
    cache.insert(key, "a", Eth0v4);
    cache.follow(key);
    EXPECT_EQ(cache.values(key), QList<QByteArray>{"a"}) << "a second follower finds what is known";
    cache.unfollow(key);
    EXPECT_EQ(cache.values(key), QList<QByteArray>{"a"});
    cache.unfollow(key);
    EXPECT_TRUE(cache.values(key).isEmpty()) << "the last follower gone, the set goes";
    // Following again starts from an empty set; nothing outlives the last unfollow.
    cache.follow(key);
    EXPECT_TRUE(cache.values(key).isEmpty());
}

// Another program holds the multicast DNS port for itself: the server reports that it cannot start, and starts
// once the port is free. Runs in a network namespace of its own (discovery.MdnsServerStartsOnceThePortIsFree).
TEST(MdnsServerStart, StartsOnceThePortIsFree)
{
    // Only with MDNS_PRIVATE_NETWORK set to 1 does the test bind port 5353, so it never meets a
    // responder already running on the host.
    if (qEnvironmentVariable("MDNS_PRIVATE_NETWORK") != "1")
        GTEST_SKIP() << "binds port 5353: run through ctest (discovery.MdnsServerStartsOnceThePortIsFree)";
    QUdpSocket holder;
    // DontShareAddress keeps the port to this socket alone, so the server's own bind on 5353 fails
    // for as long as holder has it.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 5353, QAbstractSocket::DontShareAddress));

    DnsSd::Server server;
    bool started = false;
    QObject::connect(&server, &DnsSd::Server::started, [&] { started = true; });
    // While the port is taken the server has no handle and no host name, yet it exists and goes on
    // trying.
    EXPECT_EQ(server.handle(), nullptr);
    EXPECT_TRUE(server.hostname().isEmpty());

    // Nothing is called on the server after the port is freed, so started can only come from the
    // server retrying by itself, within 20 seconds.
    holder.close();
    ASSERT_TRUE(waitFor([&] { return started; }, 20000));
    EXPECT_NE(server.handle(), nullptr);
}

} // namespace
