// Framework objects: driver, device, queue and requests, with the device's synchronization lock.

#include "objects.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kmdf {

// Prints the reason and ends the process at once, without returning; it is called where a driver
// breaks a framework rule, such as completing a request twice.
void fatal(const char *what)
{
    std::fprintf(stderr, "kmdf: fatal driver fault: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

Machine &Machine::get()
{
    // Initialised once even when several threads make the first call; since it is never deleted,
    // no destructor runs at exit.
    static Machine *machine = new Machine; // lives as long as the process: threads may still use it at exit
    return *machine;
}

void Machine::notify(const std::u16string &link, bool present)
{
    // The watcher is copied under the lock and called outside it, so the watcher runs without the
    // machine's lock held.
    std::function<void(const std::string &, bool)> w;
    {
        std::lock_guard guard(lock);
        w = watcher;
    }
    const std::string name = programName(link);
    // A link outside \DosDevices\, or the bare prefix with nothing after it, gives an empty name
    // and reaches no watcher.
    if (w && !name.empty())
        w(name, present);
}

std::string programName(const std::u16string &link)
{
    const std::u16string prefix = u"\\DosDevices\\";
    // Example: u"\\DosDevices\\card0" gives "card0", a link under any other prefix gives "", and
    // each UTF-16 unit of 0x80 or more becomes a single '?'.
    if (link.compare(0, prefix.size(), prefix) != 0)
        return {};
    std::string name;
    for (std::size_t i = prefix.size(); i < link.size(); ++i)
        name.push_back(link[i] < 0x80 ? char(link[i]) : '?');
    return name;
}

Object::~Object() = default;

void Object::setContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO type)
{
    // A null type leaves any earlier context in place.
    if (!type)
        return;
    contextType = type;
    // Rounds the size up to whole max_align_t units so the context is aligned for any type. With
    // 16-byte units, a 20-byte context takes 2 units (32 bytes), and a 0-byte context still gets 1
    // unit. A second call replaces the first context.
    const std::size_t units = (type->ContextSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    // Zero-filled as a whole: value-initialising max_align_t leaves its padding bytes as they were.
    contextMemory.reset(new std::max_align_t[units ? units : 1]);
    std::memset(static_cast<void *>(contextMemory.get()), 0, (units ? units : 1) * sizeof(std::max_align_t));
}

// Returns the same zero-filled block on every matching call. It returns nullptr when no context
// was set, when the type is null, or when the name or size differs.
void *Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type)
{
    // Types are compared by name and size: the driver and its host are separate binaries.
    if (!contextType || !type || std::strcmp(contextType->ContextName, type->ContextName) != 0 ||
        contextType->ContextSize != type->ContextSize)
        return nullptr;
    return contextMemory.get();
}

// A null device, as for callbacks that are not serialized, takes no lock and later releases none.
SyncGuard::SyncGuard(Device *d) : device(d)
{
    if (device)
        device->acquireSync();
}

SyncGuard::~SyncGuard()
{
    if (device)
        device->syncLock.unlock();
}

Device::Device()
{
    wdm.device = this;
}

void Device::acquireSync()
{
    // The guard is released rather than kept, so syncLock stays held after this returns;
    // SyncGuard's destructor or WdfObjectReleaseLock must unlock it.
    lockCountingWaiters(syncLock, syncWaiting).release();
}

Device::~Device()
{
    // The destructor body runs before any member is destroyed, so the timers stop while everything
    // they were given still exists.
    stopTimers();
}

// Completion goes through finished, which takes stateLock, so a removed device's request is
// completed only after the lock is dropped; such a request is never added to active. Before
// dispatching starts, a request waits in held, marked Held so that cancel can take it back.
// Otherwise presenting is raised under the lock, so stopDispatching waits for this presentation.
void Device::submit(const std::shared_ptr<Request> &request)
{
    {
        std::unique_lock guard(stateLock);
        if (removed) {
            guard.unlock();
            request->complete(STATUS_NO_SUCH_DEVICE, 0);
            return;
        }
        active.push_back(request);
        if (!dispatching) {
            std::lock_guard r(request->lock);
            request->state = Request::Held;
            held.push_back(request);
            return;
        }
        ++presenting;
    }
    present(request);
}

void Device::present(const std::shared_ptr<Request> &request)
{
    // A cancel that arrives after the request left held but before this point is caught here, and
    // the request completes as cancelled without reaching the driver.
    bool cancelled;
    {
        std::lock_guard r(request->lock);
        cancelled = request->cancelRequested;
        request->state = Request::Presented;
    }
    if (cancelled) {
        request->complete(STATUS_CANCELLED, 0);
    } else {
        // Callbacks run under the device's sync lock when the queue has a sync device. A request
        // kind whose callback is not configured completes with STATUS_INVALID_DEVICE_REQUEST.
        SyncGuard sync(queue->syncDevice());
        const auto &c = queue->config;
        if (request->kind == ReadRequest && c.EvtIoRead)
            c.EvtIoRead(queue.get(), request->handle, request->outputLength);
        else if (request->kind == WriteRequest && c.EvtIoWrite)
            c.EvtIoWrite(queue.get(), request->handle, request->inputLength);
        else if (request->kind == ControlRequest && c.EvtIoDeviceControl)
            c.EvtIoDeviceControl(queue.get(), request->handle, request->outputLength, request->inputLength,
                                 request->code);
        else
            request->complete(STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // presenting drops only after the callback returns, not when the request completes, so
    // stopDispatching and waitIdle wait for callbacks in flight.
    std::lock_guard guard(stateLock);
    --presenting;
    stateChanged.notify_all();
}

void Device::startDispatching()
{
    std::unique_lock guard(stateLock);
    dispatching = true;
    // Held requests go out first come, first served. stateLock is dropped around each presentation
    // so callbacks can submit and complete requests, and dispatching is checked again each turn so
    // stopDispatching halts the drain.
    while (dispatching && !held.empty()) {
        auto request = held.front();
        held.pop_front();
        ++presenting;
        guard.unlock();
        present(request);
        guard.lock();
    }
}

void Device::stopDispatching()
{
    std::unique_lock guard(stateLock);
    dispatching = false;
    // New requests are held from here on. The wait covers only presentations in flight, not the
    // completion of requests already handed to the driver.
    stateChanged.wait(guard, [&] { return presenting == 0; });
}

void Device::finished(Request *request)
{
    std::lock_guard guard(stateLock);
    // Both lists are searched since a request can end from either. A request missing from a list
    // leaves that list unchanged, as for one completed on a removed device.
    auto it = std::find_if(active.begin(), active.end(), [&](const auto &r) { return r.get() == request; });
    if (it != active.end())
        active.erase(it);
    auto h = std::find_if(held.begin(), held.end(), [&](const auto &r) { return r.get() == request; });
    if (h != held.end())
        held.erase(h);
    stateChanged.notify_all();
}

void Device::cancelAll()
{
    // Cancels a snapshot taken under stateLock, working outside the lock, since cancelling can
    // complete requests and completion takes stateLock. The shared pointers keep each request
    // alive, and cancel skips any request already completed.
    std::vector<std::shared_ptr<Request>> all;
    {
        std::lock_guard guard(stateLock);
        all = active;
    }
    for (auto &r : all)
        r->cancel();
}

bool Device::waitIdle(std::chrono::milliseconds bound)
{
    std::unique_lock guard(stateLock);
    // True when no request is active and no presentation is running within the bound; false on
    // timeout.
    return stateChanged.wait_for(guard, bound, [&] { return active.empty() && presenting == 0; });
}

void Device::removeLinks()
{
    std::vector<std::u16string> gone;
    {
        Machine &m = Machine::get();
        std::lock_guard guard(m.lock);
        for (const auto &l : links) {
            auto it = m.names.find(l);
            // Only names still mapped to this device are erased; a name that another device holds
            // stays.
            if (it != m.names.end() && it->second.lock().get() == this)
                m.names.erase(it);
        }
        gone.swap(links);
    }
    // Watchers are told after the machine's lock is dropped, since notify takes that lock itself.
    for (const auto &l : gone)
        Machine::get().notify(l, false);
}

// Requests.

std::shared_ptr<Request> Request::find(WDFREQUEST handle)
{
    // Unknown handles, including those of completed requests, end the process. The shared pointer
    // returned keeps the request alive for the caller even if it is completed meanwhile.
    Machine &m = Machine::get();
    std::lock_guard guard(m.requestLock);
    auto it = m.requests.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m.requests.end())
        fatal("a request used after its completion (completed twice?) or never issued");
    return it->second;
}

// Counts the threads waiting for the device's sync lock through acquireSync.
int Platform::lockWaiters(WDFDEVICE device)
{
    return impl(device)->syncWaiting.load();
}

// False for a handle that is no longer registered, as after completion; true once a cancellation
// has claimed the request's cancel routine.
bool Platform::cancelStarted(WDFREQUEST handle)
{
    std::shared_ptr<Request> r;
    {
        Machine &m = Machine::get();
        std::lock_guard guard(m.requestLock);
        auto it = m.requests.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == m.requests.end())
            return false;
        r = it->second;
    }
    std::lock_guard guard(r->lock);
    return r->cancelClaimed;
}

// Only the first cancel acts. A Held request is taken out of held and completed here. A Presented
// request with an unclaimed cancel routine has the routine claimed under the request lock; the
// routine is then called after that lock is released, under the device's sync lock. A Presented
// request with no routine is only flagged, and WdfRequestMarkCancelable later reports the flag.
void Request::cancel()
{
    PFN_WDF_REQUEST_CANCEL routine = nullptr;
    bool fromQueue = false;
    {
        std::lock_guard guard(lock);
        if (state == Completed || cancelRequested)
            return;
        cancelRequested = true;
        if (state == Held) {
            fromQueue = true;
        } else if (state == Presented && cancelRoutine && !cancelClaimed) {
            cancelClaimed = true;
            routine = cancelRoutine;
        }
    }
    if (fromQueue) {
        bool taken = false;
        {
            std::lock_guard guard(device->stateLock);
            auto it = std::find_if(device->held.begin(), device->held.end(),
                                   [&](const auto &r) { return r.get() == this; });
            if (it != device->held.end()) {
                device->held.erase(it);
                taken = true;
            }
        }
        // When the queue has handed it on meanwhile, presenting it sees the cancellation.
        if (taken)
            complete(STATUS_CANCELLED, 0);
        return;
    }
    if (routine) {
        SyncGuard sync(device->queue->syncDevice());
        routine(handle);
    }
}

// A request completes once. A second completion, or a completion while a cancel routine is set and
// not claimed, ends the process, so a driver must unmark the request or be inside its cancel
// routine first. The handle is unregistered before the done callback runs, so any later use of it
// is fatal.
void Request::complete(NTSTATUS status, std::size_t information)
{
    {
        std::lock_guard guard(lock);
        if (state == Completed)
            fatal("a request completed twice");
        if (cancelRoutine && !cancelClaimed)
            fatal("a request completed while it is still cancelable");
        state = Completed;
    }
    {
        Machine &m = Machine::get();
        std::lock_guard guard(m.requestLock);
        m.requests.erase(reinterpret_cast<std::uintptr_t>(handle));
    }
    IoResult result;
    result.status = status;
    result.information = information;
    // Errors copy nothing back, so only a success or warning can overrun the caller's buffer.
    const std::size_t limit = kind == WriteRequest ? inputLength : outputLength;
    if (!NT_ERROR(status) && information > limit)
        fatal("a request completed with more information than its buffer holds");
    // Output is the first information bytes of the request's buffer; writes return none.
    if (kind != WriteRequest && !NT_ERROR(status))
        result.output.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(information));
    // The device forgets the request before the done callback runs, so waitIdle can already see
    // the device idle while that callback runs.
    device->finished(this);
    auto self = file; // keeps the file while it learns of the completion
    if (done)
        done(result);
    if (self)
        self->finished(this);
}

} // namespace kmdf

using namespace kmdf;

// A null handle gives nullptr; otherwise the object's own type check applies.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    return Handle ? Handle->context(TypeInfo) : nullptr;
}

// Objects with no sync device make acquire and release no-ops; each acquire needs a release on the
// same object.
void WdfObjectAcquireLock(WDFOBJECT Object)
{
    if (Device *d = Object->syncDevice())
        d->acquireSync();
}

void WdfObjectReleaseLock(WDFOBJECT Object)
{
    if (Device *d = Object->syncDevice())
        d->syncLock.unlock();
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER *Driver)
{
    Machine &m = Machine::get();
    // Rejects a config of another size or one without EvtDriverDeviceAdd. A second driver in the
    // process gets STATUS_INVALID_DEVICE_STATE, and the handle output is optional.
    if (!DriverConfig || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG) || !DriverConfig->EvtDriverDeviceAdd)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(m.lock);
    if (m.driver)
        return STATUS_INVALID_DEVICE_STATE;
    auto *driver = new kmdf::Driver; // lives as long as the process, as a loaded driver does
    driver->config = *DriverConfig;
    if (DriverAttributes)
        driver->setContext(DriverAttributes->ContextTypeInfo);
    m.driver = driver;
    if (Driver)
        *Driver = driver;
    return STATUS_SUCCESS;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    DeviceInit->pnp = *PnpPowerEventCallbacks;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    // Any nonzero BOOLEAN counts as exclusive.
    DeviceInit->exclusive = IsExclusive != FALSE;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE *Device)
{
    // Each init is used once. It keeps the shared pointer that owns the device, and the caller's
    // pointer is nulled, so a second create with it is rejected. The returned handle does not own
    // the device.
    if (!DeviceInit || !*DeviceInit || (*DeviceInit)->created)
        return STATUS_INVALID_PARAMETER;
    auto device = std::make_shared<kmdf::Device>();
    device->node = (*DeviceInit)->node;
    device->wdm.node = device->node;
    device->pnp = (*DeviceInit)->pnp;
    device->exclusive = (*DeviceInit)->exclusive;
    if (DeviceAttributes) {
        device->setContext(DeviceAttributes->ContextTypeInfo);
        // Only device scope makes the device serialize callbacks; a device created without
        // attributes is not serialized.
        device->serialized = DeviceAttributes->SynchronizationScope == WdfSynchronizationScopeDevice;
    }
    device->startTimerThread();
    (*DeviceInit)->created = device;
    *DeviceInit = nullptr;
    *Device = device.get();
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    // Length counts bytes, so it must be even: 10 bytes give 5 UTF-16 units.
    if (!SymbolicLinkName || SymbolicLinkName->Length % sizeof(WCHAR) != 0)
        return STATUS_INVALID_PARAMETER;
    std::u16string name(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    Machine &m = Machine::get();
    {
        std::lock_guard guard(m.lock);
        auto it = m.names.find(name);
        // A name held by a live device is refused; a name whose device is gone is taken over.
        if (it != m.names.end() && !it->second.expired())
            return STATUS_OBJECT_NAME_COLLISION;
        m.names[name] = impl(Device)->weak_from_this();
        impl(Device)->links.push_back(name);
    }
    m.notify(name, true);
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    return &impl(Device)->wdm;
}

// A missing descriptor is still counted, and GetDescriptor returns nullptr for it: two descriptors
// plus a missing one count 3, and index 2 gives nullptr.
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List)
{
    return ULONG(List->descriptors.size() + (List->missingOne ? 1 : 0));
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index)
{
    return Index < List->descriptors.size() ? &List->descriptors[Index] : nullptr;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE *Queue)
{
    // Only one queue shape is supported: the default queue, parallel with no limit on presented
    // requests, power-managed unless explicitly false, and without zero-length requests. A second
    // queue for the same device gets STATUS_INVALID_DEVICE_STATE.
    if (!Config || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) || !Config->DefaultQueue ||
        Config->DispatchType != WdfIoQueueDispatchParallel ||
        Config->Settings.Parallel.NumberOfPresentedRequests != ULONG(-1) || Config->PowerManaged == WdfFalse ||
        Config->AllowZeroLengthRequests)
        return STATUS_NOT_SUPPORTED;
    if (impl(Device)->queue)
        return STATUS_INVALID_DEVICE_STATE;
    auto queue = std::make_unique<kmdf::Queue>();
    queue->device = impl(Device);
    queue->config = *Config;
    if (QueueAttributes)
        queue->setContext(QueueAttributes->ContextTypeInfo);
    // The handle is taken before the move; moving the unique_ptr leaves the queue object where it
    // is.
    if (Queue)
        *Queue = queue.get();
    impl(Device)->queue = std::move(queue);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    return impl(Queue)->device;
}

// Fatal for a completed request, as find is.
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    return kmdf::Request::find(Request)->device->queue.get();
}

namespace {

NTSTATUS retrieve(WDFREQUEST handle, bool input, std::size_t minimum, PVOID *Buffer, std::size_t *Length)
{
    auto r = kmdf::Request::find(handle);
    // An input buffer of a read, or an output buffer of a write, is refused. A zero length is
    // always too small, even with a minimum of 0, and an 8-byte output with a minimum of 16 fails
    // the same way. Both directions return the same buffer.
    if ((input && r->kind == ReadRequest) || (!input && r->kind == WriteRequest))
        return STATUS_INVALID_DEVICE_REQUEST;
    const std::size_t length = input ? r->inputLength : r->outputLength;
    if (length == 0 || length < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *Buffer = r->buffer.data();
    if (Length)
        *Length = length;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID *Buffer,
                                       std::size_t *Length)
{
    return retrieve(Request, true, MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID *Buffer,
                                        std::size_t *Length)
{
    return retrieve(Request, false, MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    auto r = kmdf::Request::find(Request);
    std::lock_guard guard(r->lock);
    // A null routine or a second mark ends the process. If cancel was asked for while the request
    // was not cancelable, no routine is set and STATUS_CANCELLED is returned, since no cancel
    // routine will run for it.
    if (!EvtRequestCancel || r->cancelRoutine)
        fatal("a request marked cancelable twice, or without a cancel routine");
    if (r->cancelRequested)
        return STATUS_CANCELLED;
    r->cancelRoutine = EvtRequestCancel;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    auto r = kmdf::Request::find(Request);
    std::lock_guard guard(r->lock);
    if (!r->cancelRoutine)
        fatal("a request unmarked that is not cancelable");
    // Once a cancellation has claimed the routine, the routine stays set and STATUS_CANCELLED is
    // returned. The cancel routine then completes the request, and complete accepts it because it
    // is claimed.
    if (r->cancelClaimed)
        return STATUS_CANCELLED;
    r->cancelRoutine = nullptr;
    return STATUS_SUCCESS;
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    // Both completion calls end the process for a handle that is already completed.
    kmdf::Request::find(Request)->complete(Status, 0);
}

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    kmdf::Request::find(Request)->complete(Status, Information);
}
