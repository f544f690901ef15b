#pragma once

// The layer's own objects behind the handles of wdf.h and the calls of platform.h. Internal to the layer.

#include "platform.h"
#include "wdf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct DRIVER_OBJECT
{
    int unused = 0;
};

struct DEVICE_OBJECT
{
    kmdf::Device *device = nullptr;
    kmdf::DeviceNode *node = nullptr;
    std::atomic<int> references{0};
};

namespace kmdf {

// Stops the process: a driver fault that must not go unnoticed.
[[noreturn]] void fatal(const char *what);

using Clock = std::chrono::steady_clock;

// Takes `lock`; while it is held elsewhere, the caller counts in `waiting`, so that a test can see who waits for it.
template <class Mutex> std::unique_lock<Mutex> lockCountingWaiters(Mutex &lock, std::atomic<int> &waiting)
{
    std::unique_lock guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        ++waiting;
        guard.lock();
        --waiting;
    }
    return guard;
}

// Holds a device's synchronization lock (when it has one) for the life of the guard.
class SyncGuard
{
public:
    explicit SyncGuard(Device *device);
    ~SyncGuard();
    SyncGuard(const SyncGuard &) = delete;
    SyncGuard &operator=(const SyncGuard &) = delete;

private:
    Device *device;
};

class Driver : public DriverHandle
{
public:
    WDF_DRIVER_CONFIG config{};
};

class DeviceInit
{
public:
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool exclusive = false;
    DeviceNode *node = nullptr;
    std::shared_ptr<Device> created;
};

class ResourceList
{
public:
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
    bool missingOne = false;
};

class Queue : public QueueHandle
{
public:
    Device *device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    Device *syncDevice() override { return device; }
};

class Timer : public TimerHandle
{
public:
    Device *device = nullptr;
    WDF_TIMER_CONFIG config{};
    bool serialized = false;
    // Guarded by the device's timer lock.
    bool armed = false;
    Clock::time_point deadline;
    bool owed = false; // ran out, and its callback has not started yet (one stands for every such expiry)
    bool running = false;
    Device *syncDevice() override { return serialized ? device : nullptr; }
};

class Interrupt : public InterruptHandle
{
public:
    Interrupt();
    ~Interrupt() override;
    Device *device = nullptr;
    WDF_INTERRUPT_CONFIG config{};
    std::mutex interruptLock; // the interrupt's own lock: routine, enable and disable, and the driver's holds
    std::atomic<int> routinesWaiting{0}; // runs of the routine waiting for that lock
    InterruptLine *line = nullptr;

    BOOLEAN queueDpc();
    void flushDpc();
    void stopDpc();
    BOOLEAN service(); // one run of the interrupt routine under the interrupt's lock

private:
    void runDpc();
    std::mutex dpcLock;
    std::condition_variable dpcChanged;
    bool dpcQueued = false;
    bool dpcRunning = false;
    bool dpcStopping = false;
    std::thread dpcThread;
};

enum RequestKind { ReadRequest = 0, WriteRequest = 1, ControlRequest = 2 };

class Request : public IoRequest
{
public:
    WDFREQUEST handle = nullptr;
    RequestKind kind = ReadRequest;
    ULONG code = 0;
    std::vector<std::uint8_t> buffer; // one buffer for input and output, as buffered transfers have
    std::size_t inputLength = 0;
    std::size_t outputLength = 0;
    IoCallback done;
    std::shared_ptr<File> file;
    std::shared_ptr<Device> device;

    // Guarded by lock.
    std::mutex lock;
    enum State { Created, Held, Presented, Completed } state = Created;
    bool cancelRequested = false;
    PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr;
    bool cancelClaimed = false;

    void cancel() override;
    void complete(NTSTATUS status, std::size_t information);
    static std::shared_ptr<Request> find(WDFREQUEST handle); // stops the process for a handle not in use
};

class Device : public DeviceHandle, public std::enable_shared_from_this<Device>
{
public:
    Device();
    ~Device() override;
    Device *syncDevice() override { return serialized ? this : nullptr; }

    DeviceNode *node = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool exclusive = false;
    bool serialized = false;
    std::recursive_mutex syncLock;
    std::atomic<int> syncWaiting{0}; // threads waiting for syncLock, held elsewhere
    void acquireSync();
    DEVICE_OBJECT wdm;
    std::vector<std::u16string> links;
    std::unique_ptr<Queue> queue;
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<std::unique_ptr<Interrupt>> interrupts;

    // Requests: guarded by stateLock.
    std::mutex stateLock;
    std::condition_variable stateChanged;
    bool dispatching = false;
    bool removed = false;
    int presenting = 0;
    int openFiles = 0;
    std::deque<std::shared_ptr<Request>> held;
    std::vector<std::shared_ptr<Request>> active; // held or presented, not completed

    void submit(const std::shared_ptr<Request> &request);
    void present(const std::shared_ptr<Request> &request);
    void startDispatching();
    void stopDispatching();
    void finished(Request *request);
    void cancelAll();
    bool waitIdle(std::chrono::milliseconds bound);

    // Timers: their own lock and threads.
    std::mutex timerLock;
    std::condition_variable timerChanged;
    bool timersStopping = false;
    std::thread timerThread;    // runs the timers out
    std::thread callbackThread; // calls their callbacks
    void startTimerThread();
    void stopTimers();
    void runTimers();
    void runTimerCallbacks();

    // Links for programs.
    void removeLinks();
};

// The layer's objects behind the driver's handles.
inline Driver *impl(WDFDRIVER h) { return static_cast<Driver *>(h); }
inline Device *impl(WDFDEVICE h) { return static_cast<Device *>(h); }
inline Queue *impl(WDFQUEUE h) { return static_cast<Queue *>(h); }
inline Timer *impl(WDFTIMER h) { return static_cast<Timer *>(h); }
inline Interrupt *impl(WDFINTERRUPT h) { return static_cast<Interrupt *>(h); }

// The layer's global state.
struct Machine
{
    static Machine &get();

    std::mutex lock;
    WDFDRIVER driver = nullptr;
    DRIVER_OBJECT driverObject;
    std::map<std::u16string, std::weak_ptr<Device>> names;
    std::function<void(const std::string &, bool)> watcher;
    std::atomic<ULONGLONG> frequency{10000000};
    Clock::time_point epoch = Clock::now();

    // The bus: decoded ranges and mappings.
    std::mutex busLock;
    struct PortWindow
    {
        std::uint32_t base, length;
        PortRange *range;
    };
    struct MemoryWindow
    {
        std::uint64_t base;
        std::uint32_t length;
        MemoryRange *range;
    };
    struct Mapping
    {
        std::size_t length;
        MemoryRange *range;
        std::uint32_t offset;
    };
    std::vector<PortWindow> ports;
    std::vector<MemoryWindow> memory;
    std::map<std::uint8_t *, Mapping> mappings;
    std::uint32_t nextPort = 0xC000;
    std::uint64_t nextMemory = 0xF0000000;
    std::atomic<std::uint64_t> stray{0};
    std::map<ULONG, InterruptLine *> lines;
    ULONG nextLine = 16;

    // Requests in use, by handle.
    std::mutex requestLock;
    std::map<std::uintptr_t, std::shared_ptr<Request>> requests;
    std::uintptr_t nextRequest = 0x1000;

    void notify(const std::u16string &link, bool present);
};

// Text of a link name for programs: "\DosDevices\DREVONIX1" → "DREVONIX1"; empty for other names.
std::string programName(const std::u16string &link);

} // namespace kmdf
