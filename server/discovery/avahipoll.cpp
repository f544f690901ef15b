#include "avahipoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/time.h>

#include <climits>

// avahi-core declares these two and leaves their contents to the main loop that implements them.
struct AvahiWatch : public QObject
{
    AvahiWatch(QObject *poll, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata)
        : QObject(poll), fd(fd), callback(callback), userdata(userdata),
          readable(new QSocketNotifier(fd, QSocketNotifier::Read, this)),
          writable(new QSocketNotifier(fd, QSocketNotifier::Write, this))
    {
        connect(readable, &QSocketNotifier::activated, this, &AvahiWatch::dispatch);
        connect(writable, &QSocketNotifier::activated, this, &AvahiWatch::dispatch);
        setEvents(events);
    }

    void setEvents(AvahiWatchEvent events)
    {
        wanted = events;
        readable->setEnabled(callback && (events & AVAHI_WATCH_IN));
        writable->setEnabled(callback && (events & AVAHI_WATCH_OUT));
    }

    // A notifier says the descriptor is ready for something; poll() says exactly what, so that the callback sees
    // the events it asked for plus errors and hang-ups, as with poll() itself.
    void dispatch()
    {
        if (!callback)
            return;
        pollfd entry{fd, static_cast<short>(wanted), 0};
        if (::poll(&entry, 1, 0) <= 0)
            return;
        happened = static_cast<AvahiWatchEvent>(entry.revents & (wanted | POLLERR | POLLHUP));
        if (!happened)
            return;
        callback(this, fd, happened, userdata);
        // The callback may have freed this watch: it is then only disabled, and still here until deleted later.
        happened = static_cast<AvahiWatchEvent>(0);
    }

    void release()
    {
        callback = nullptr;
        setEvents(static_cast<AvahiWatchEvent>(0));
        deleteLater();
    }

    const int fd;
    AvahiWatchCallback callback;
    void *const userdata;
    AvahiWatchEvent wanted = static_cast<AvahiWatchEvent>(0);
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    QSocketNotifier *const readable;
    QSocketNotifier *const writable;
};

struct AvahiTimeout : public QObject
{
    AvahiTimeout(QObject *poll, const timeval *when, AvahiTimeoutCallback callback, void *userdata)
        : QObject(poll), callback(callback), userdata(userdata), timer(new QTimer(this))
    {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this] {
            if (this->callback)
                this->callback(this, this->userdata);
        });
        arm(when);
    }

    // avahi-core gives absolute times of the wall clock (gettimeofday). The wait is rounded up to whole
    // milliseconds so that the callback never comes before its time.
    void arm(const timeval *when)
    {
        if (!when || !callback) {
            timer->stop();
            return;
        }
        timeval now{};
        gettimeofday(&now, nullptr);
        const long long micros = (static_cast<long long>(when->tv_sec) - now.tv_sec) * 1000000LL
                                 + (static_cast<long long>(when->tv_usec) - now.tv_usec);
        const long long millis = micros <= 0 ? 0 : (micros + 999) / 1000;
        timer->start(static_cast<int>(millis > INT_MAX ? INT_MAX : millis));
    }

    void release()
    {
        callback = nullptr;
        timer->stop();
        deleteLater();
    }

    AvahiTimeoutCallback callback;
    void *const userdata;
    QTimer *const timer;
};

namespace DnsSd {

namespace {

AvahiWatch *watchNew(const AvahiPoll *api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata)
{
    return new AvahiWatch(static_cast<Poll *>(api->userdata), fd, events, callback, userdata);
}

void watchUpdate(AvahiWatch *watch, AvahiWatchEvent events)
{
    watch->setEvents(events);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *watch)
{
    return watch->happened;
}

void watchFree(AvahiWatch *watch)
{
    watch->release();
}

AvahiTimeout *timeoutNew(const AvahiPoll *api, const timeval *when, AvahiTimeoutCallback callback, void *userdata)
{
    return new AvahiTimeout(static_cast<Poll *>(api->userdata), when, callback, userdata);
}

void timeoutUpdate(AvahiTimeout *timeout, const timeval *when)
{
    timeout->arm(when);
}

void timeoutFree(AvahiTimeout *timeout)
{
    timeout->release();
}

} // namespace

Poll::Poll(QObject *parent) : QObject(parent)
{
    table.userdata = this;
    table.watch_new = watchNew;
    table.watch_update = watchUpdate;
    table.watch_get_events = watchGetEvents;
    table.watch_free = watchFree;
    table.timeout_new = timeoutNew;
    table.timeout_update = timeoutUpdate;
    table.timeout_free = timeoutFree;
}

// Watches and timeouts are children: whatever avahi-core has not freed yet, and whatever waits to be deleted
// later, goes with this object.
Poll::~Poll() = default;

} // namespace DnsSd
