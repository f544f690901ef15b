/*
 * Sizes the process's one descriptor account from the RLIMIT_NOFILE soft limit less the server's
 * share; take and giveBack move the taken count under one mutex, and a take that finds too little
 * room calls the registered reclaim function once, then checks again.
 */
#include "descriptoraccount.h"

#include <sys/resource.h>

DescriptorAccount &DescriptorAccount::instance()
{
    static DescriptorAccount account;
    return account;
}

void DescriptorAccount::holdBack(int own)
{
    rlimit limit{};
    const bool bounded = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         && limit.rlim_cur < rlim_t(INT64_MAX);
    std::lock_guard lock(mutex);
    // With a limit of 1024 and own 64 the room is 960; an own share at or above the limit leaves
    // 0.
    room = !bounded ? INT64_MAX : std::int64_t(limit.rlim_cur) > own ? std::int64_t(limit.rlim_cur) - own : 0;
}

bool DescriptorAccount::take(int count)
{
    void (*reclaiming)() = nullptr;
    {
        std::lock_guard lock(mutex);
        if (room - taken >= count) {
            taken += count;
            return true;
        }
        reclaiming = reclaim;
    }
    if (!reclaiming)
        return false;
    // Outside the lock: reclaiming gives back through giveBack().
    reclaiming();
    // Checked afresh, since other threads may have taken room while reclaiming ran unlocked.
    std::lock_guard lock(mutex);
    if (room - taken < count)
        return false;
    taken += count;
    return true;
}

void DescriptorAccount::giveBack(int count)
{
    std::lock_guard lock(mutex);
    taken -= count;
}

void DescriptorAccount::reclaimWith(void (*reclaim)())
{
    std::lock_guard lock(mutex);
    this->reclaim = reclaim;
}
