// The avahi main loop on Qt's event loop: watches on a socket pair, timeouts on the wall clock, and objects freed
// from inside callbacks (ASan sees any use after free).
#include "avahipoll.h"
#include "simulator.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>


namespace {

// The wall-clock time `ms` from now, as avahi-core gives times; valid until the next call.
const timeval *in(int ms)
{
    static timeval when;
    gettimeofday(&when, nullptr);
    const long long micros = when.tv_usec + ms * 1000LL;
    when.tv_sec += micros / 1000000;
    when.tv_usec = micros % 1000000;
    return &when;
}

class Poll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, otherFds), 0);
    }
    void TearDown() override
    {
        for (int fd : {fds[0], fds[1], otherFds[0], otherFds[1]})
            if (fd >= 0)
                close(fd);
    }

    // Turns the loop for a while to show that something does not happen; ends on a timer of the poll itself, so
    // the loop has certainly been through the descriptors in the meantime.
    void turnLoop(int ms = 100)
    {
        bool done = false;
        AvahiTimeout *stop = api->timeout_new(
            api, in(ms), [](AvahiTimeout *, void *flag) { *static_cast<bool *>(flag) = true; }, &done);
        ASSERT_TRUE(waitFor([&] { return done; }, 10000));
        api->timeout_free(stop);
    }

    void send(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }
    static void drain(int fd)
    {
        char buffer[64];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    DnsSd::Poll poll;
    const AvahiPoll *api = poll.api();
    int fds[2] = {-1, -1};
    int otherFds[2] = {-1, -1};
};

// What a watch callback saw: the events passed in and what watch_get_events said during the call.
struct Seen
{
    const AvahiPoll *api = nullptr;
    std::vector<int> events;
    std::vector<int> reported;
    bool drainIt = true;
};

void record(AvahiWatch *watch, int fd, AvahiWatchEvent event, void *userdata)
{
    auto *seen = static_cast<Seen *>(userdata);
    seen->events.push_back(event);
    seen->reported.push_back(seen->api->watch_get_events(watch));
    if (seen->drainIt && (event & AVAHI_WATCH_IN)) {
        char buffer[64];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }
}

TEST_F(Poll, WatchSeesInputThenHangUpWithItsEvents)
{
    Seen seen{api};
    AvahiWatch *watch = api->watch_new(api, fds[0], AVAHI_WATCH_IN, record, &seen);
    turnLoop();
    EXPECT_TRUE(seen.events.empty()) << "nothing to read yet";

    send(fds[1]);
    ASSERT_TRUE(waitFor([&] { return seen.events.size() == 1; }));
    EXPECT_EQ(seen.events[0], AVAHI_WATCH_IN);
    EXPECT_EQ(seen.reported[0], AVAHI_WATCH_IN);
    EXPECT_EQ(api->watch_get_events(watch), 0) << "events are only known during the callback";

    close(fds[1]);
    fds[1] = -1;
    ASSERT_TRUE(waitFor([&] { return seen.events.size() >= 2; }));
    EXPECT_TRUE(seen.events[1] & AVAHI_WATCH_HUP) << seen.events[1];
    api->watch_free(watch);
}

TEST_F(Poll, UpdateChangesWhatTheWatchWaitsFor)
{
    Seen seen{api};
    seen.drainIt = false;
    send(fds[1]);
    AvahiWatch *watch = api->watch_new(api, fds[0], static_cast<AvahiWatchEvent>(0), record, &seen);
    turnLoop();
    EXPECT_TRUE(seen.events.empty()) << "a watch for no events stays silent though data waits";

    // Level-triggered like poll(): undrained input is reported again on every pass.
    api->watch_update(watch, AVAHI_WATCH_IN);
    ASSERT_TRUE(waitFor([&] { return seen.events.size() >= 3; }));
    for (int event : seen.events)
        EXPECT_EQ(event, AVAHI_WATCH_IN);

    drain(fds[0]);
    api->watch_update(watch, AVAHI_WATCH_OUT);
    const size_t before = seen.events.size();
    ASSERT_TRUE(waitFor([&] { return seen.events.size() > before; }));
    EXPECT_EQ(seen.events.back(), AVAHI_WATCH_OUT) << "writable, and nothing to read any more";

    api->watch_update(watch, static_cast<AvahiWatchEvent>(0));
    const size_t stopped = seen.events.size();
    turnLoop();
    EXPECT_EQ(seen.events.size(), stopped);
    api->watch_free(watch);
}

// A callback that frees its own watch and another ready one: neither is called again, nothing is touched after
// being freed, and the loop goes on serving the rest.
struct Freeing
{
    const AvahiPoll *api = nullptr;
    AvahiWatch *other = nullptr;
    int calls = 0;
    int otherCalls = 0;
};

TEST_F(Poll, FreeingWatchesInsideACallbackIsSafe)
{
    Freeing state{api};
    send(fds[1]);
    send(otherFds[1]);
    AvahiWatch *first = api->watch_new(
        api, fds[0], AVAHI_WATCH_IN,
        [](AvahiWatch *self, int, AvahiWatchEvent, void *userdata) {
            auto *s = static_cast<Freeing *>(userdata);
            ++s->calls;
            s->api->watch_free(self);
            if (s->other) {
                s->api->watch_free(s->other);
                s->other = nullptr;
            }
        },
        &state);
    state.other = api->watch_new(
        api, otherFds[0], AVAHI_WATCH_IN,
        [](AvahiWatch *self, int, AvahiWatchEvent, void *userdata) {
            // Whichever of the two runs first frees both.
            auto *s = static_cast<Freeing *>(userdata);
            ++s->otherCalls;
            s->api->watch_free(self);
            s->other = nullptr;
        },
        &state);
    Q_UNUSED(first);

    Seen still{api};
    AvahiWatch *third = api->watch_new(api, fds[1], AVAHI_WATCH_OUT, record, &still);
    ASSERT_TRUE(waitFor([&] { return state.calls + state.otherCalls >= 1 && still.events.size() >= 3; }));
    turnLoop();
    EXPECT_LE(state.calls, 1);
    EXPECT_LE(state.otherCalls, 1);
    api->watch_free(third);
}

struct Ticks
{
    const AvahiPoll *api = nullptr;
    std::vector<qint64> at;
    QElapsedTimer clock;
    int rearmMs = -1;
    bool freeSelf = false;
};

void tick(AvahiTimeout *timeout, void *userdata)
{
    auto *ticks = static_cast<Ticks *>(userdata);
    ticks->at.push_back(ticks->clock.elapsed());
    if (ticks->freeSelf) {
        ticks->api->timeout_free(timeout);
        return;
    }
    if (ticks->rearmMs >= 0 && ticks->at.size() < 3)
        ticks->api->timeout_update(timeout, in(ticks->rearmMs));
}

TEST_F(Poll, TimeoutFiresOnceAndNotBeforeItsTime)
{
    Ticks ticks{api};
    ticks.clock.start();
    AvahiTimeout *timeout = api->timeout_new(api, in(150), tick, &ticks);
    ASSERT_TRUE(waitFor([&] { return !ticks.at.empty(); }));
    EXPECT_GE(ticks.at[0], 150);
    turnLoop(200);
    EXPECT_EQ(ticks.at.size(), 1u) << "a timeout is disabled once it has fired";
    api->timeout_free(timeout);
}

TEST_F(Poll, TimeoutInThePastFiresAtOnceAndANullTimeIsDisabled)
{
    Ticks past{api};
    Ticks never{api};
    past.clock.start();
    timeval longAgo{1, 0};
    AvahiTimeout *due = api->timeout_new(api, &longAgo, tick, &past);
    AvahiTimeout *disabled = api->timeout_new(api, nullptr, tick, &never);
    ASSERT_TRUE(waitFor([&] { return !past.at.empty(); }));

    // Armed, then disabled before its time.
    api->timeout_update(disabled, in(50));
    api->timeout_update(disabled, nullptr);
    turnLoop(200);
    EXPECT_TRUE(never.at.empty());
    api->timeout_free(due);
    api->timeout_free(disabled);
}

TEST_F(Poll, TimeoutRearmedOrFreedInsideItsCallback)
{
    Ticks rearmed{api};
    rearmed.rearmMs = 30;
    rearmed.clock.start();
    AvahiTimeout *repeating = api->timeout_new(api, in(0), tick, &rearmed);
    ASSERT_TRUE(waitFor([&] { return rearmed.at.size() == 3; }));
    EXPECT_GE(rearmed.at[2] - rearmed.at[1], 30);

    Ticks freed{api};
    freed.freeSelf = true;
    freed.clock.start();
    api->timeout_new(api, in(0), tick, &freed);
    ASSERT_TRUE(waitFor([&] { return freed.at.size() == 1; }));
    turnLoop();
    EXPECT_EQ(freed.at.size(), 1u);
    api->timeout_free(repeating);
}

// Objects avahi-core never freed, and objects freed but not yet deleted, go with the poll.
TEST(PollLifetime, LeftoversGoWithThePoll)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        DnsSd::Poll poll;
        const AvahiPoll *api = poll.api();
        api->watch_new(api, fds[0], AVAHI_WATCH_IN, [](AvahiWatch *, int, AvahiWatchEvent, void *) {}, nullptr);
        AvahiTimeout *freed = api->timeout_new(api, nullptr, [](AvahiTimeout *, void *) {}, nullptr);
        api->timeout_free(freed);
    }
    close(fds[0]);
    close(fds[1]);
}

} // namespace
