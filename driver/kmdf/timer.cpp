// One-shot and periodic timers. Each device has one thread that watches its timers' due times and calls the
// callbacks (under the device's lock for serialized timers); a timer that ran out owes its callback even when
// it is stopped or started again before the callback got the lock. It owes one at most: a timer that runs out
// again while its callback still waits to start has that one callback stand for both expiries, as a deferred
// call that is queued already is not queued twice.

#include "objects.h"

#include <algorithm>

namespace kmdf {

namespace {

// System time in 100 ns units since 1601-01-01, the base of absolute due times.
LONGLONG systemTime()
{
    constexpr LONGLONG unixEpoch = 116444736000000000LL;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return unixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

Clock::time_point deadlineOf(LONGLONG due)
{
    // Far-off due times are held at about ten years, which no wait here outlives.
    constexpr LONGLONG farthest = 10LL * 365 * 24 * 3600 * 10000000;
    const auto now = Clock::now();
    const LONGLONG ahead = due < 0 ? (due < -farthest ? farthest : -due) : due - systemTime();
    return ahead > 0 ? now + std::chrono::nanoseconds(std::min(ahead, farthest) * 100) : now;
}

} // namespace

void Device::startTimerThread()
{
    timerThread = std::thread([this] { runTimers(); });
    callbackThread = std::thread([this] { runTimerCallbacks(); });
}

void Device::stopTimers()
{
    {
        std::lock_guard guard(timerLock);
        if (timersStopping)
            return;
        timersStopping = true;
        for (auto &t : timers)
            t->armed = false;
        timerChanged.notify_all();
    }
    if (timerThread.joinable())
        timerThread.join();
    if (callbackThread.joinable())
        callbackThread.join();
}

// Watches the due times. It never waits for a callback, so that a timer runs out on time also while a callback
// waits for the device's lock.
void Device::runTimers()
{
    std::unique_lock guard(timerLock);
    while (!timersStopping) {
        const auto now = Clock::now();
        bool ranOut = false;
        auto next = Clock::time_point::max();
        for (auto &t : timers) {
            if (t->armed && t->deadline <= now) {
                t->armed = false;
                t->owed = true;
                ranOut = true;
                if (t->config.Period > 0) {
                    t->armed = true;
                    t->deadline = now + std::chrono::milliseconds(t->config.Period);
                }
            }
            if (t->armed)
                next = std::min(next, t->deadline);
        }
        if (ranOut)
            timerChanged.notify_all();
        if (next == Clock::time_point::max())
            timerChanged.wait(guard);
        else
            timerChanged.wait_until(guard, next);
    }
}

// Calls the callbacks owed, one at a time, each under the device's lock for serialized timers.
void Device::runTimerCallbacks()
{
    std::unique_lock guard(timerLock);
    for (;;) {
        Timer *owed = nullptr;
        timerChanged.wait(guard, [&] {
            if (timersStopping)
                return true;
            for (auto &t : timers)
                if (t->owed) {
                    owed = t.get();
                    return true;
                }
            return false;
        });
        if (!owed)
            return;
        owed->running = true;
        guard.unlock();
        {
            SyncGuard sync(owed->syncDevice());
            {
                std::lock_guard owing(timerLock);
                owed->owed = false; // from here on, running out again owes another call
            }
            owed->config.EvtTimerFunc(owed);
        }
        guard.lock();
        owed->running = false;
        timerChanged.notify_all();
    }
}

} // namespace kmdf

using namespace kmdf;

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer)
{
    if (!Config || Config->Size != sizeof(WDF_TIMER_CONFIG) || !Config->EvtTimerFunc || !Attributes ||
        !Attributes->ParentObject)
        return STATUS_INVALID_PARAMETER;
    auto *device = dynamic_cast<kmdf::Device *>(Attributes->ParentObject);
    if (!device)
        return STATUS_INVALID_PARAMETER;
    auto timer = std::make_unique<kmdf::Timer>();
    timer->device = device;
    timer->config = *Config;
    const bool inherit = Attributes->SynchronizationScope == WdfSynchronizationScopeInheritFromParent ||
                         Attributes->SynchronizationScope == WdfSynchronizationScopeDevice;
    timer->serialized = Config->AutomaticSerialization && inherit && device->serialized;
    timer->setContext(Attributes->ContextTypeInfo);
    *Timer = timer.get();
    std::lock_guard guard(device->timerLock);
    device->timers.push_back(std::move(timer));
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime)
{
    kmdf::Timer *timer = impl(Timer);
    kmdf::Device *device = timer->device;
    std::lock_guard guard(device->timerLock);
    if (device->timersStopping)
        return FALSE;
    const bool was = timer->armed;
    timer->armed = true;
    timer->deadline = deadlineOf(DueTime);
    device->timerChanged.notify_all();
    return was ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait)
{
    kmdf::Timer *timer = impl(Timer);
    kmdf::Device *device = timer->device;
    std::unique_lock guard(device->timerLock);
    const bool was = timer->armed;
    timer->armed = false;
    device->timerChanged.notify_all();
    if (Wait)
        device->timerChanged.wait(guard, [&] { return (!timer->owed && !timer->running) || device->timersStopping; });
    return was ? TRUE : FALSE;
}

int kmdf::Platform::callbacksOwed(WDFTIMER timer)
{
    std::lock_guard guard(impl(timer)->device->timerLock);
    return impl(timer)->owed ? 1 : 0;
}

bool kmdf::Platform::timerStarted(WDFTIMER timer)
{
    std::lock_guard guard(impl(timer)->device->timerLock);
    return impl(timer)->armed;
}

bool kmdf::Platform::timerIdle(WDFTIMER timer)
{
    std::lock_guard guard(impl(timer)->device->timerLock);
    return !impl(timer)->armed && !impl(timer)->owed && !impl(timer)->running;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer)
{
    return impl(Timer)->device;
}
