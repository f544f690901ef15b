// The plug-and-play side: cards put on the bus, device nodes added, started, stopped and removed, the bus
// below the driver answering its interface query, and the files programs open.

#include "objects.h"

#include <algorithm>
#include <cstring>

namespace kmdf {

// Per-node state, whose address becomes the Context of the bus interface handed to the driver.
// portBases and memoryBases record the windows that addDevice registered, so remove can erase
// them. connected lists the interrupts that start hooked to a line, so stop can undo that.
// interfaceReferences must be zero when retire runs.
struct DeviceNode::State
{
    BusDevice bus;
    ResourceList raw;
    ResourceList translated;
    std::vector<std::uint32_t> portBases;
    std::vector<std::uint64_t> memoryBases;
    enum Phase { Added, Started, Stopped, Removed } phase = Added;
    std::mutex lock;
    std::atomic<int> interfaceReferences{0};
    std::vector<Interrupt *> connected;
};

namespace {

void interfaceReference(PVOID context)
{
    ++static_cast<DeviceNode::State *>(context)->interfaceReferences;
}

void interfaceDereference(PVOID context)
{
    if (--static_cast<DeviceNode::State *>(context)->interfaceReferences < 0)
        fatal("bus interface dereferenced more often than referenced");
}

ULONG getBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length)
{
    auto *state = static_cast<DeviceNode::State *>(context);
    // Only the configuration space of a card that has one can be read; any other data type, or a
    // card with no configuration space, reads 0 bytes.
    if (dataType != PCI_WHICHSPACE_CONFIG || !state->bus.config)
        return 0;
    return state->bus.config->read(offset, buffer, length);
}

ULONG setBusData(PVOID, ULONG, PVOID, ULONG, ULONG)
{
    // Configuration writes are not carried out, and 0 bytes are reported.
    return 0;
}

// Assigns an address to a range of the given length: aligned to its length rounded up to a power of two.
std::uint64_t place(std::uint64_t &next, std::uint32_t length, std::uint64_t minimumAlignment)
{
    // The alignment is the length rounded up to a power of two, and never less than
    // minimumAlignment. A port range of 24 bytes with next at 0xC005 and a minimum of 16: align
    // becomes 32, base rounds up to 0xC020, and next moves to 0xC038. A zero length still advances
    // next by one.
    std::uint64_t align = minimumAlignment;
    while (align < length)
        align <<= 1;
    const std::uint64_t base = (next + align - 1) & ~(align - 1);
    next = base + std::max<std::uint64_t>(length, 1);
    return base;
}

void immediate(const IoCallback &done, NTSTATUS status)
{
    // Completes a request the driver never sees; only the status is set.
    IoResult result;
    result.status = status;
    if (done)
        done(result);
}

} // namespace

DeviceNode::DeviceNode() : state(std::make_unique<State>()) {}

DeviceNode::~DeviceNode()
{
    // Destroying the node removes it; remove returns at once when the node is already removed.
    remove();
}

WDFDEVICE DeviceNode::device() const
{
    return dev.get();
}

bool DeviceNode::started() const
{
    std::lock_guard guard(state->lock);
    return state->phase == State::Started;
}

bool DeviceNode::removed() const
{
    std::lock_guard guard(state->lock);
    return state->phase == State::Removed;
}

std::vector<std::string> DeviceNode::names() const
{
    std::vector<std::string> out;
    if (!dev)
        return out;
    std::lock_guard guard(Machine::get().lock);
    for (const auto &l : dev->links)
        out.push_back(programName(l));
    return out;
}

NTSTATUS DeviceNode::start()
{
    // state->lock is held through the driver's callbacks, so stop and remove wait for start to
    // finish. Starting is allowed only from Added or Stopped, and only when a device exists.
    std::lock_guard guard(state->lock);
    if (!dev || (state->phase != State::Added && state->phase != State::Stopped))
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    if (dev->pnp.EvtDevicePrepareHardware)
        status = dev->pnp.EvtDevicePrepareHardware(dev.get(), &state->raw, &state->translated);
    if (NT_SUCCESS(status)) {
        InterruptLine *line = nullptr;
        // Only the first interrupt resource and the first interrupt object of the device are
        // connected.
        for (const auto &r : state->bus.resources)
            if (r.type == BusResource::InterruptResource && !line)
                line = r.line;
        if (line && !dev->interrupts.empty()) {
            Interrupt *interrupt = dev->interrupts.front().get();
            interrupt->line = line;
            line->connect(interrupt);
            state->connected.push_back(interrupt);
            if (interrupt->config.EvtInterruptEnable) {
                // Enable runs under the interrupt's own lock, the same lock the interrupt routine
                // runs under.
                std::lock_guard il(interrupt->interruptLock);
                status = interrupt->config.EvtInterruptEnable(interrupt, dev.get());
            }
            if (!NT_SUCCESS(status)) {
                line->disconnect(interrupt);
                interrupt->flushDpc();
                state->connected.clear();
            }
        }
    }
    // The phase is left unchanged on failure, so a later start can try again.
    if (!NT_SUCCESS(status)) {
        // A start that fails gives back what preparing took.
        if (dev->pnp.EvtDeviceReleaseHardware)
            dev->pnp.EvtDeviceReleaseHardware(dev.get(), &state->translated);
        return status;
    }
    state->phase = State::Started;
    dev->startDispatching();
    return STATUS_SUCCESS;
}

void DeviceNode::stop()
{
    std::lock_guard guard(state->lock);
    if (state->phase != State::Started)
        return;
    // Dispatching stops first, so no request is presented while the hardware is released. Then
    // each interrupt is disabled under its lock, disconnected from its line and has its DPC
    // flushed, all before EvtDeviceReleaseHardware.
    dev->stopDispatching();
    for (Interrupt *interrupt : state->connected) {
        if (interrupt->config.EvtInterruptDisable) {
            std::lock_guard il(interrupt->interruptLock);
            interrupt->config.EvtInterruptDisable(interrupt, dev.get());
        }
        interrupt->line->disconnect(interrupt);
        interrupt->flushDpc();
    }
    state->connected.clear();
    if (dev->pnp.EvtDeviceReleaseHardware)
        dev->pnp.EvtDeviceReleaseHardware(dev.get(), &state->translated);
    state->phase = State::Stopped;
}

namespace {

// Takes a device down for good: names gone, requests failed or cancelled, threads ended, references checked.
void retire(Device &device, DeviceNode::State &state)
{
    // The links go first, and removed is set under stateLock, so File::open fails from then on.
    // Held requests are taken out under the lock but completed after it is released, because
    // completion calls back into the file and the caller. After cancelling the presented requests,
    // it waits up to 30 s for all requests before stopping DPCs and timers and checking both
    // reference counts.
    device.removeLinks();
    std::deque<std::shared_ptr<Request>> held;
    {
        std::lock_guard guard(device.stateLock);
        device.removed = true;
        device.dispatching = false;
        held.swap(device.held);
    }
    for (auto &r : held)
        r->complete(STATUS_CANCELLED, 0);
    device.cancelAll();
    if (!device.waitIdle(std::chrono::seconds(30)))
        fatal("requests still pending 30 s after their device was removed");
    for (auto &i : device.interrupts)
        i->stopDpc();
    device.stopTimers();
    if (device.wdm.references != 0)
        fatal("a reference to the device object was never dropped");
    if (state.interfaceReferences != 0)
        fatal("a bus interface was never dereferenced");
}

} // namespace

void DeviceNode::remove()
{
    // A second remove does nothing. stop takes state->lock itself, and std::mutex is not
    // recursive, so stop must run before the guard is taken.
    if (removed())
        return;
    stop();
    std::lock_guard guard(state->lock);
    if (dev)
        retire(*dev, *state);
    Machine &m = Machine::get();
    // The lock order here is state->lock, then busLock.
    std::lock_guard bus(m.busLock);
    for (auto base : state->portBases)
        m.ports.erase(std::remove_if(m.ports.begin(), m.ports.end(), [&](const auto &w) { return w.base == base; }),
                      m.ports.end());
    for (auto base : state->memoryBases) {
        // A window whose range is still mapped stops the process: MmUnmapIoSpace must come before
        // removing the card.
        for (const auto &w : m.memory)
            if (w.base == base)
                for (const auto &[at, mapping] : m.mappings)
                    if (mapping.range == w.range)
                        fatal("device memory still mapped after its card was removed");
        m.memory.erase(std::remove_if(m.memory.begin(), m.memory.end(), [&](const auto &w) { return w.base == base; }),
                       m.memory.end());
    }
    state->phase = State::Removed;
}

// Platform.

NTSTATUS Platform::loadDriver(DriverEntryRoutine entry)
{
    static WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\drevonix";
    // Length leaves out the terminating zero that sizeof(path) counts; MaximumLength includes it.
    static UNICODE_STRING registryPath = {USHORT(sizeof(path) - sizeof(WCHAR)), USHORT(sizeof(path)), path};
    return entry(&Machine::get().driverObject, &registryPath);
}

void Platform::unloadDriver()
{
    Machine &m = Machine::get();
    std::lock_guard guard(m.lock);
    // Any addDevice after this finds no driver and gives its node STATUS_NO_SUCH_DEVICE.
    delete impl(m.driver);
    m.driver = nullptr;
}

std::shared_ptr<DeviceNode> Platform::addDevice(const BusDevice &card)
{
    std::shared_ptr<DeviceNode> node(new DeviceNode);
    DeviceNode::State &s = *node->state;
    s.bus = card;
    s.raw.missingOne = s.translated.missingOne = card.missingDescriptor;
    Machine &m = Machine::get();
    {
        std::lock_guard guard(m.busLock);
        // Each bus resource becomes one descriptor, identical in the raw and translated lists.
        // Ports are placed from nextPort with a minimum alignment of 16, and memory from
        // nextMemory with 0x1000. The windows are registered before the driver's add callback
        // runs.
        for (const auto &r : card.resources) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
            if (r.type == BusResource::Port) {
                // place works on a 64-bit copy, which is then narrowed back into the 32-bit
                // nextPort.
                std::uint64_t next = m.nextPort;
                const auto base = std::uint32_t(place(next, r.length, 16));
                m.nextPort = std::uint32_t(next);
                m.ports.push_back({base, r.length, r.ports});
                s.portBases.push_back(base);
                d.Type = CmResourceTypePort;
                d.u.Port.Start.QuadPart = base;
                d.u.Port.Length = r.length;
            } else if (r.type == BusResource::Memory) {
                const std::uint64_t base = place(m.nextMemory, r.length, 0x1000);
                m.memory.push_back({base, r.length, r.memory});
                s.memoryBases.push_back(base);
                d.Type = CmResourceTypeMemory;
                d.u.Memory.Start.QuadPart = LONGLONG(base);
                d.u.Memory.Length = r.length;
            } else {
                d.Type = CmResourceTypeInterrupt;
                // An interrupt resource without a line gets level and vector 0.
                d.u.Interrupt.Level = d.u.Interrupt.Vector = r.line ? r.line->vector() : 0;
                d.u.Interrupt.Affinity = 1;
            }
            s.raw.descriptors.push_back(d);
            s.translated.descriptors.push_back(d);
        }
    }
    WDFDRIVER driver;
    {
        std::lock_guard guard(m.lock);
        driver = m.driver;
    }
    // Without a driver the node has no device, but its windows stay registered until remove.
    if (!driver) {
        node->added = STATUS_NO_SUCH_DEVICE;
        return node;
    }
    DeviceInit init;
    init.node = node.get();
    node->added = impl(driver)->config.EvtDriverDeviceAdd(driver, &init);
    if (init.created) {
        node->dev = init.created;
        // The driver created a device and then failed its add, so the device is retired and
        // dropped, and the node keeps the failing status.
        if (!NT_SUCCESS(node->added)) {
            // The framework deletes a device whose add failed.
            retire(*node->dev, s);
            node->dev.reset();
        }
    }
    return node;
}

void Platform::setPerformanceFrequency(ULONGLONG hertz)
{
    Machine::get().frequency = hertz;
}

void Platform::watchNames(std::function<void(const std::string &, bool)> watcher)
{
    Machine &m = Machine::get();
    std::lock_guard guard(m.lock);
    m.watcher = std::move(watcher);
}

std::size_t Platform::mappings()
{
    Machine &m = Machine::get();
    std::lock_guard guard(m.busLock);
    return m.mappings.size();
}

std::uint64_t Platform::strayPortAccesses()
{
    return Machine::get().stray.load();
}

// Files.

NTSTATUS File::open(const std::string &name, std::shared_ptr<File> &file)
{
    std::u16string link = u"\\DosDevices\\";
    // Each byte becomes one UTF-16 unit, with no UTF-8 decoding, so "DREVONIX1" becomes
    // "\DosDevices\DREVONIX1".
    for (char c : name)
        link.push_back(char16_t(static_cast<unsigned char>(c)));
    std::shared_ptr<Device> device;
    {
        Machine &m = Machine::get();
        std::lock_guard guard(m.lock);
        auto it = m.names.find(link);
        // names holds weak pointers; a device that is already destroyed gives null, and the open
        // fails as not found.
        if (it != m.names.end())
            device = it->second.lock();
    }
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    {
        // The exclusive check and the increment happen under the same lock, so two opens of an
        // exclusive device cannot both succeed.
        std::lock_guard guard(device->stateLock);
        if (device->removed)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (device->exclusive && device->openFiles > 0)
            return STATUS_ACCESS_DENIED;
        ++device->openFiles;
    }
    file.reset(new File);
    file->device = device;
    return STATUS_SUCCESS;
}

File::~File()
{
    if (!released)
        release();
}

void File::release()
{
    released = true;
    std::lock_guard guard(device->stateLock);
    --device->openFiles;
}

std::shared_ptr<IoRequest> File::read(std::size_t length, IoCallback done)
{
    return submit(ReadRequest, 0, {}, length, std::move(done));
}

std::shared_ptr<IoRequest> File::write(std::vector<std::uint8_t> data, IoCallback done)
{
    return submit(WriteRequest, 0, std::move(data), 0, std::move(done));
}

std::shared_ptr<IoRequest> File::deviceControl(ULONG code, std::vector<std::uint8_t> input, std::size_t outputLength,
                                               IoCallback done)
{
    return submit(ControlRequest, code, std::move(input), outputLength, std::move(done));
}

std::shared_ptr<IoRequest> File::submit(int kind, ULONG code, std::vector<std::uint8_t> input,
                                        std::size_t outputLength, IoCallback done)
{
    auto r = std::make_shared<Request>();
    r->kind = RequestKind(kind);
    r->code = code;
    r->inputLength = input.size();
    r->outputLength = outputLength;
    r->buffer = std::move(input);
    // One buffer serves both input and output and is sized to the larger of the two. A control
    // request with 4 input bytes and 16 output bytes gets 16 bytes, with the input in the first 4.
    r->buffer.resize(std::max(r->inputLength, outputLength));
    r->device = device;
    {
        std::lock_guard guard(lock);
        // On a closing or released file the request completes at once, with no handle and without
        // reaching the device.
        if (closing || released) {
            r->state = Request::Completed;
            immediate(done, STATUS_INVALID_HANDLE);
            return r;
        }
    }
    // Zero-length reads and writes never reach the driver.
    if ((kind == ReadRequest && outputLength == 0) || (kind == WriteRequest && r->inputLength == 0)) {
        r->state = Request::Completed;
        immediate(done, STATUS_SUCCESS);
        return r;
    }
    r->done = std::move(done);
    {
        Machine &m = Machine::get();
        std::lock_guard guard(m.requestLock);
        // Handles start at 0x1000 and step by 16. Each is registered in requests so Request::find
        // can resolve it.
        r->handle = reinterpret_cast<WDFREQUEST>(m.nextRequest);
        m.nextRequest += 16;
        m.requests[reinterpret_cast<std::uintptr_t>(r->handle)] = r;
    }
    {
        std::lock_guard guard(lock);
        // The request joins pending before the device gets it, so a close that runs meanwhile can
        // cancel it.
        pending.push_back(r);
    }
    // The request holds a reference to the file, so the file lives until the request is finished.
    r->file = shared_from_this();
    device->submit(r);
    return r;
}

void File::finished(Request *request)
{
    std::function<void()> closed;
    {
        std::lock_guard guard(lock);
        pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const auto &r) { return r.get() == request; }),
                      pending.end());
        // When the last pending request of a closing file finishes, that call releases the file
        // and runs the close callback after the lock is dropped.
        if (closing && pending.empty() && !released) {
            release();
            closed.swap(onClosed);
        }
    }
    if (closed)
        closed();
}

void File::close(std::function<void()> closed)
{
    std::vector<std::shared_ptr<Request>> cancel;
    {
        std::lock_guard guard(lock);
        // A second close returns at once, and its callback is never called.
        if (closing)
            return;
        closing = true;
        onClosed = std::move(closed);
        cancel = pending;
    }
    // Cancellation happens outside the lock, because a cancel may complete the request and call
    // finished, which takes this lock.
    for (auto &r : cancel)
        r->cancel();
    std::function<void()> now;
    {
        std::lock_guard guard(lock);
        // If cancelling emptied pending, close completes here; otherwise the last call to finished
        // does.
        if (pending.empty() && !released) {
            release();
            now.swap(onClosed);
        }
    }
    if (now)
        now();
}

} // namespace kmdf

using namespace kmdf;

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    // The driver's device is the top of its stack.
    ++DeviceObject->references;
    return DeviceObject;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceNode::State &s = *DeviceObject->node->state;
    // The query is read from Stack[0], where IoGetNextIrpStackLocation had the caller place it.
    const IO_STACK_LOCATION &at = Irp->Stack[0];
    const auto &q = at.Parameters.QueryInterface;
    // The driver's device passes what it does not handle down to the bus, which answers the query for its
    // standard interface when it has a configuration space.
    const bool answer = at.MajorFunction == IRP_MJ_PNP && at.MinorFunction == IRP_MN_QUERY_INTERFACE &&
                        q.InterfaceType && IsEqualGUID(*q.InterfaceType, GUID_BUS_INTERFACE_STANDARD) &&
                        s.bus.config && q.Interface && q.Size >= sizeof(BUS_INTERFACE_STANDARD) && q.Version == 1;
    auto finish = [Irp, answer, &s] {
        if (answer) {
            auto *bus = reinterpret_cast<BUS_INTERFACE_STANDARD *>(Irp->Stack[0].Parameters.QueryInterface.Interface);
            *bus = BUS_INTERFACE_STANDARD{};
            bus->Size = sizeof(BUS_INTERFACE_STANDARD);
            bus->Version = 1;
            bus->Context = &s;
            bus->InterfaceReference = interfaceReference;
            bus->InterfaceDereference = interfaceDereference;
            bus->GetBusData = getBusData;
            bus->SetBusData = setBusData;
            // One reference is taken on the caller's behalf; it must be dropped through
            // InterfaceDereference before the device is retired.
            interfaceReference(&s);
            Irp->IoStatus.Status = STATUS_SUCCESS;
        }
        // The status and the event are read before the IRP is deleted, so the caller must not
        // touch the IRP afterwards. The event is signalled last, after UserIosb is filled.
        const NTSTATUS status = Irp->IoStatus.Status;
        *Irp->UserIosb = Irp->IoStatus;
        PKEVENT event = Irp->UserEvent;
        delete Irp;
        KeSetEvent(event, 0, FALSE);
        return status;
    };
    // Completion runs on a detached thread, so the caller must wait on the event before reading
    // the status block.
    if (s.bus.answerQueryLater) {
        std::thread(finish).detach();
        return STATUS_PENDING;
    }
    return finish();
}
