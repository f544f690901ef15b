#pragma once

#include <avahi-common/watch.h>

#include <QObject>

namespace DnsSd {

// The main loop that avahi-core asks for, built on Qt's event loop: file descriptor watches are socket
// notifiers, timeouts are timers, all in the thread that owns this object. No thread of its own.
//
// avahi-core may free a watch or a timeout from inside that object's own callback, and may free or update any
// other one from any callback; such objects are only disabled at once and deleted once control is back in the
// event loop (or with this object).
class Poll : public QObject
{
public:
    explicit Poll(QObject *parent = nullptr);
    ~Poll() override;

    Poll(const Poll &) = delete;
    Poll &operator=(const Poll &) = delete;

    // The function table to hand to avahi-core; valid as long as this object lives.
    const AvahiPoll *api() const { return &table; }

private:
    AvahiPoll table;
};

} // namespace DnsSd
