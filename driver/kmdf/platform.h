#pragma once

// The machine around the driver: the bus with the cards' port and memory ranges, interrupt lines, the device
// nodes that the plug-and-play side adds, starts, stops and removes, the names of devices, and the files that
// programs open on them. The device host and the tests use this; the driver never does.

#include "kernel.h"
#include "wdf.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kmdf {

// A range of I/O ports that a card decodes; offsets are from the range's start, widths 1, 2 or 4.
class PortRange
{
public:
    virtual ~PortRange() = default;
    virtual std::uint32_t in(std::uint32_t offset, unsigned width) = 0;
    virtual void out(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
};

// A memory range that a card decodes. backing() is what a mapping points into; reads through the register
// routines go through read(), so the card sees them.
class MemoryRange
{
public:
    virtual ~MemoryRange() = default;
    virtual std::uint8_t *backing() = 0;
    virtual void read(std::uint32_t offset, std::uint8_t *to, std::size_t length) = 0;
};

// A card's configuration space as the bus reads it: the number of bytes read.
class ConfigSpace
{
public:
    virtual ~ConfigSpace() = default;
    virtual ULONG read(ULONG offset, void *buffer, ULONG length) = 0;
};

class Interrupt;

// A level-triggered interrupt line. While it is asserted, the interrupt routines connected to it run, one
// after another, on the line's own thread, until one claims it; when none does, the line is left alone until
// it is released and asserted again.
class InterruptLine
{
public:
    InterruptLine();
    ~InterruptLine();
    InterruptLine(const InterruptLine &) = delete;
    InterruptLine &operator=(const InterruptLine &) = delete;

    void set(bool asserted);
    ULONG vector() const { return number; }
    std::uint64_t unclaimed() const { return unclaimedCount.load(); }

    // For the framework: connect and disconnect an interrupt object (disconnect waits for its routine).
    void connect(Interrupt *interrupt);
    void disconnect(Interrupt *interrupt);

private:
    void run();

    ULONG number;
    std::mutex lock;
    std::condition_variable changed;
    bool level = false;
    bool stuck = false;
    bool busy = false;
    bool stopping = false;
    std::vector<Interrupt *> connected;
    std::atomic<std::uint64_t> unclaimedCount{0};
    std::thread thread;
};

struct BusResource
{
    enum Type { Port, Memory, InterruptResource } type = Port;
    std::uint32_t length = 0;
    PortRange *ports = nullptr;
    MemoryRange *memory = nullptr;
    InterruptLine *line = nullptr;
};

// One card on the bus.
struct BusDevice
{
    ConfigSpace *config = nullptr;       // null: nothing below the driver answers the interface query
    bool answerQueryLater = false;       // the bus answers the interface query from another thread
    bool missingDescriptor = false;      // the resource lists count one descriptor more than they hold
    std::vector<BusResource> resources;  // in the order the lists give them
};

// The outcome of a program's request: status, information and, unless the status is an error, the first
// min(information, output length) bytes of the output buffer.
struct IoResult
{
    NTSTATUS status = STATUS_PENDING;
    std::size_t information = 0;
    std::vector<std::uint8_t> output;
};

// Called once when the request completes, in whatever thread completes it, possibly under the device's lock:
// it must not call into the device, nor wait for a lock that is held around calls into it.
using IoCallback = std::function<void(const IoResult &)>;

class IoRequest
{
public:
    virtual ~IoRequest() = default;
    // Asks for the request's cancellation; a completed request is not affected.
    virtual void cancel() = 0;
};

class Device;
class File;
class Request;

// A card's node in the device tree: the bus device below, the driver's device on it.
class DeviceNode
{
public:
    ~DeviceNode();
    NTSTATUS addStatus() const { return added; }
    WDFDEVICE device() const;
    // Prepares the hardware, connects and enables the interrupt, and lets requests through. A failed start
    // gives the hardware back at once.
    NTSTATUS start();
    // Disables and disconnects the interrupt, holds new requests, gives the hardware back.
    void stop();
    // Removal of the card: stops it when started, removes its names, fails held requests with
    // STATUS_CANCELLED, cancels the requests the driver holds cancelable and waits for every request to
    // complete; later requests on open files fail with STATUS_NO_SUCH_DEVICE.
    void remove();
    bool started() const;
    bool removed() const;
    // The device's names for programs ("DREVONIX1"), in the order they were created.
    std::vector<std::string> names() const;

    // The layer's own state of the node.
    struct State;
    std::unique_ptr<State> state;

private:
    friend class Platform;
    NTSTATUS added = STATUS_UNSUCCESSFUL;
    std::shared_ptr<Device> dev;
    DeviceNode();
};

// One open handle of a device.
class File : public std::enable_shared_from_this<File>
{
public:
    // Opens the device with this name for programs ("DREVONIX1"): STATUS_OBJECT_NAME_NOT_FOUND when there is
    // none, STATUS_ACCESS_DENIED when the device is exclusive and open already.
    static NTSTATUS open(const std::string &name, std::shared_ptr<File> &file);
    ~File();

    std::shared_ptr<IoRequest> read(std::size_t length, IoCallback done);
    std::shared_ptr<IoRequest> write(std::vector<std::uint8_t> data, IoCallback done);
    std::shared_ptr<IoRequest> deviceControl(ULONG code, std::vector<std::uint8_t> input, std::size_t outputLength,
                                             IoCallback done);
    // Cancels every pending request of the handle; closed is called once all of them have completed and the
    // device can be opened again (at once when none is pending). Requests after close fail with
    // STATUS_INVALID_HANDLE.
    void close(std::function<void()> closed = {});

private:
    friend class Request;
    friend class Device;
    File() = default;
    std::shared_ptr<IoRequest> submit(int kind, ULONG code, std::vector<std::uint8_t> input,
                                      std::size_t outputLength, IoCallback done);
    void finished(Request *request);
    void release();

    std::shared_ptr<Device> device;
    std::mutex lock;
    std::vector<std::shared_ptr<Request>> pending;
    bool closing = false;
    bool released = false;
    std::function<void()> onClosed;
};

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);

class Platform
{
public:
    // Calls the driver's entry routine; once per process.
    static NTSTATUS loadDriver(DriverEntryRoutine entry);
    // Forgets the loaded driver (its devices must be removed), so that another can be loaded.
    static void unloadDriver();
    // Puts a card on the bus (its ranges get addresses) and runs the driver's device add. The node exists even
    // when the add failed (addStatus tells); removing it takes the card off the bus.
    static std::shared_ptr<DeviceNode> addDevice(const BusDevice &card);
    // Ticks per second of the performance counter (default 10 MHz).
    static void setPerformanceFrequency(ULONGLONG hertz);
    // Called, outside the layer's locks, when a name for programs appears or goes away.
    static void watchNames(std::function<void(const std::string &name, bool present)> watcher);
    // Mappings of device memory that are still in place.
    static std::size_t mappings();
    // Callbacks a timer owes: it ran out, and the callback has not started yet (it waits for the lock). At most
    // one: running out again while it waits adds none, as on the framework's home platform.
    static int callbacksOwed(WDFTIMER timer);
    // The timer is started and has not run out yet.
    static bool timerStarted(WDFTIMER timer);
    // The timer is not running out, owes no callback and runs none: no callback of it is still to come.
    static bool timerIdle(WDFTIMER timer);
    // The request's cancellation has begun: its cancel routine has run or is due to run (it may wait for the
    // device's lock). False for a request that has completed.
    static bool cancelStarted(WDFREQUEST request);
    // True while the interrupt's routine is due to run but waits for the interrupt's lock, held elsewhere.
    static bool interruptRoutineWaiting(WDFINTERRUPT interrupt);
    // Port accesses that no card decoded.
    static std::uint64_t strayPortAccesses();
};

} // namespace kmdf
