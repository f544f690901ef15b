// Interrupt objects and lines: the routine runs on the line's thread under the interrupt's own lock, outside
// the device's lock; the deferred routine runs on a thread of the interrupt object, under the device's lock
// when the interrupt is automatically serialized.

#include "objects.h"

#include <algorithm>

namespace kmdf {

InterruptLine::InterruptLine()
{
    Machine &m = Machine::get();
    {
        std::lock_guard guard(m.busLock);
        // Line numbers are handed out in order under busLock, and the thread starts only after the
        // line is registered.
        number = m.nextLine++;
        m.lines[number] = this;
    }
    thread = std::thread([this] { run(); });
}

InterruptLine::~InterruptLine()
{
    {
        Machine &m = Machine::get();
        std::lock_guard guard(m.busLock);
        // The line is unregistered first; then the thread is woken to stop and joined.
        m.lines.erase(number);
    }
    {
        std::lock_guard guard(lock);
        stopping = true;
        changed.notify_all();
    }
    thread.join();
}

void InterruptLine::set(bool asserted)
{
    std::lock_guard guard(lock);
    // Dropping the level clears stuck, so the next assertion is serviced again.
    if (!asserted)
        stuck = false;
    if (level != asserted) {
        level = asserted;
        changed.notify_all();
    }
}

void InterruptLine::connect(Interrupt *interrupt)
{
    std::lock_guard guard(lock);
    connected.push_back(interrupt);
    // The wake lets a line that is already asserted be serviced for its new routine.
    changed.notify_all();
}

void InterruptLine::disconnect(Interrupt *interrupt)
{
    std::unique_lock guard(lock);
    connected.erase(std::remove(connected.begin(), connected.end(), interrupt), connected.end());
    // Waits for any pass in progress, which may still hold this interrupt in its copy, so service
    // is not called for it after this returns.
    changed.wait(guard, [&] { return !busy; });
}

void InterruptLine::run()
{
    std::unique_lock guard(lock);
    for (;;) {
        // Level-triggered: while the line stays asserted and some routine claims it, passes
        // repeat.
        changed.wait(guard, [&] { return stopping || (level && !stuck && !connected.empty()); });
        if (stopping)
            return;
        const auto routines = connected;
        busy = true;
        guard.unlock();
        bool claimed = false;
        // service is called before claimed is tested, so every connected routine runs on each
        // pass, even after one has claimed.
        for (Interrupt *i : routines)
            claimed = i->service() || claimed;
        guard.lock();
        busy = false;
        changed.notify_all();
        // Example: two routines both return FALSE while the line is still up. stuck is set and
        // unclaimedCount rises by 1, and the line stays ignored until set(false) clears stuck.
        if (!claimed && level) {
            // Nobody's: leave the line alone until it is released, as a masked line would be.
            stuck = true;
            ++unclaimedCount;
        }
    }
}

Interrupt::Interrupt()
{
    dpcThread = std::thread([this] { runDpc(); });
}

Interrupt::~Interrupt()
{
    stopDpc();
}

BOOLEAN Interrupt::service()
{
    // Held elsewhere (a driver callback, enable or disable), the lock keeps the routine waiting.
    const auto guard = lockCountingWaiters(interruptLock, routinesWaiting);
    return config.EvtInterruptIsr(this, 0);
}

BOOLEAN Interrupt::queueDpc()
{
    std::lock_guard guard(dpcLock);
    // At most one run is queued. Returns FALSE when a run is already queued, since that run has
    // yet to start, or after stopDpc.
    if (dpcQueued || dpcStopping)
        return FALSE;
    dpcQueued = true;
    dpcChanged.notify_all();
    return TRUE;
}

void Interrupt::flushDpc()
{
    std::unique_lock guard(dpcLock);
    // Returns once nothing is queued or running, or at once after stopping.
    dpcChanged.wait(guard, [&] { return (!dpcQueued && !dpcRunning) || dpcStopping; });
}

void Interrupt::stopDpc()
{
    {
        std::lock_guard guard(dpcLock);
        // A second stop returns at once. A run queued before the stop still happens before the
        // thread exits, and queueDpc refuses new ones.
        if (dpcStopping)
            return;
        dpcStopping = true;
        dpcChanged.notify_all();
    }
    if (dpcThread.joinable())
        dpcThread.join();
}

void Interrupt::runDpc()
{
    std::unique_lock guard(dpcLock);
    for (;;) {
        dpcChanged.wait(guard, [&] { return dpcQueued || dpcStopping; });
        if (!dpcQueued)
            return;
        // dpcQueued is cleared before the routine runs, so an interrupt during the run queues one
        // more run.
        dpcQueued = false;
        dpcRunning = true;
        guard.unlock();
        if (config.EvtInterruptDpc) {
            // The device's lock is taken only under AutomaticSerialization.
            SyncGuard sync(config.AutomaticSerialization ? device->syncDevice() : nullptr);
            config.EvtInterruptDpc(this, device);
        }
        guard.lock();
        dpcRunning = false;
        dpcChanged.notify_all();
    }
}

} // namespace kmdf

using namespace kmdf;

NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT *Interrupt)
{
    // Rejects another config size, a missing interrupt routine or a caller-supplied spin lock. The
    // device owns the interrupt, and the handle is a plain pointer to it.
    if (!Configuration || Configuration->Size != sizeof(WDF_INTERRUPT_CONFIG) || !Configuration->EvtInterruptIsr ||
        Configuration->SpinLock)
        return STATUS_INVALID_PARAMETER;
    auto interrupt = std::make_unique<kmdf::Interrupt>();
    interrupt->device = impl(Device);
    interrupt->config = *Configuration;
    if (Attributes)
        interrupt->setContext(Attributes->ContextTypeInfo);
    *Interrupt = interrupt.get();
    impl(Device)->interrupts.push_back(std::move(interrupt));
    return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt)
{
    return impl(Interrupt)->queueDpc();
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt)
{
    return impl(Interrupt)->device;
}

void WdfInterruptAcquireLock(WDFINTERRUPT Interrupt)
{
    // While the driver holds this lock, service blocks, and the interrupt routine counts as
    // waiting.
    impl(Interrupt)->interruptLock.lock();
}

void WdfInterruptReleaseLock(WDFINTERRUPT Interrupt)
{
    impl(Interrupt)->interruptLock.unlock();
}

bool kmdf::Platform::interruptRoutineWaiting(WDFINTERRUPT interrupt)
{
    // True while at least one service call is blocked on the interrupt lock.
    return impl(interrupt)->routinesWaiting.load() > 0;
}
