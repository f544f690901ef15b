// The framework layer on its own, under a small probe driver: request completion rules, cancellation,
// buffers, exclusive opens, the queue held while the device is stopped, timers, the interrupt's deferred
// routine under the device's lock, and the interrupt routine held off by the interrupt's lock.

#include "iowait.h"
#include "platform.h"
#include "wdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace {

// Per-device state reached through ProbeGetContext. It is shared by the queue callbacks, the
// cancel routine and the timer callback, and read by the tests. Because of the device-wide
// synchronization scope, the tests take the device's lock before they read it.
struct ProbeContext
{
    // Set only when WdfRequestMarkCancelable succeeds for a Park request. ProbeCancel clears it
    // only if it still names the request being cancelled.
    WDFREQUEST parked;
    WDFTIMER timer;
    // Incremented by ProbeTimer. The timer tests compare it with a value taken earlier to count
    // expiries that actually ran their callback.
    int timerRuns;
    WDFINTERRUPT interrupt;
};
// Generates the typed accessor. It is always applied to the device handle, or to an object whose
// parent is the device, as with the timer.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ProbeContext, ProbeGetContext)

enum ProbeCode : ULONG {
    Park = 1,          // pends, cancelable
    // Completes the same request a second time. The framework is expected to end the process with
    // "completed twice".
    CompleteTwice = 2,
    // Leaves the request marked cancelable when it completes it. The expected process death
    // message is "still cancelable".
    CompleteCancelable = 3,
    Echo = 4,          // copies the input to the output
    NeedsFourBytes = 5, // completes with the status of retrieving a 4-byte input
    Overlong = 6,      // information beyond the output buffer
};

// Counts every request presented to either queue callback. Tests use it to prove that held,
// cancelled or zero-length requests never reached the driver.
std::atomic<int> presented{0};
std::atomic<int> isrRuns{0};
std::atomic<int> dpcRuns{0};
// Lets ProbeIsr lower the fixture's interrupt line, which it cannot reach through its own
// arguments. SetUp points it at the current fixture's line.
kmdf::InterruptLine *probeLine = nullptr;

// Finds the device through the request's queue, clears the parked slot if this is the parked
// request, and completes the request as cancelled. Under device-scope synchronization it waits for
// the device's lock, which the cancellation test relies on.
void ProbeCancel(WDFREQUEST request)
{
    auto *c = ProbeGetContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
    if (c->parked == request)
        c->parked = nullptr;
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void ProbeRead(WDFQUEUE, WDFREQUEST request, std::size_t length)
{
    ++presented;
    PVOID out;
    const NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    // Example: an 8-byte read gives n = 3, so "abc" is copied and 3 bytes are reported; a 2-byte
    // read copies "ab". On a retrieval failure the information is forced to 0.
    std::size_t n = std::min<std::size_t>(length, 3);
    if (NT_SUCCESS(s))
        std::copy_n("abc", n, static_cast<char *>(out));
    WdfRequestCompleteWithInformation(request, s, NT_SUCCESS(s) ? n : 0);
}

void ProbeControl(WDFQUEUE queue, WDFREQUEST request, std::size_t outLength, std::size_t inLength, ULONG code)
{
    ++presented;
    auto *c = ProbeGetContext(WdfIoQueueGetDevice(queue));
    PVOID in = nullptr;
    switch (code) {
    case Park: {
        // If cancellation was already asked for, marking fails and the request is completed at
        // once with that status instead of being parked.
        const NTSTATUS s = WdfRequestMarkCancelable(request, ProbeCancel);
        if (NT_SUCCESS(s))
            c->parked = request;
        else
            WdfRequestComplete(request, s);
        break;
    }
    case CompleteTwice:
        WdfRequestComplete(request, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_SUCCESS);
        break;
    case CompleteCancelable:
        WdfRequestMarkCancelable(request, ProbeCancel);
        WdfRequestComplete(request, STATUS_SUCCESS);
        break;
    case Echo: {
        // With input {'h','i','!'} and an 8-byte output, inLength is 3. The check succeeds only if
        // the framework hands back the same buffer, and 3 bytes of it are returned.
        WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr);
        PVOID out;
        WdfRequestRetrieveOutputBuffer(request, inLength, &out, nullptr);
        // One buffer for both directions: the input is already where the output goes.
        WdfRequestCompleteWithInformation(request, out == in ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, inLength);
        break;
    }
    case NeedsFourBytes:
        // The request's status is the retrieval's own: 0 or 3 input bytes give
        // STATUS_BUFFER_TOO_SMALL, while 4 or 9 succeed.
        WdfRequestComplete(request, WdfRequestRetrieveInputBuffer(request, 4, &in, nullptr));
        break;
    case Overlong:
        // Reports one byte more than the output buffer holds, for example 5 for a 4-byte buffer.
        // The framework is expected to end the process for this.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, outLength + 1);
        break;
    default:
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The parent object is the device, set through timerAttributes.ParentObject in ProbeAdd, so the
// device's context is found from the timer.
void ProbeTimer(WDFTIMER timer)
{
    ++ProbeGetContext(WdfTimerGetParentObject(timer))->timerRuns;
}

// Runs even while the device's lock is held, but not while the interrupt's own lock is held. It
// returns TRUE to claim the interrupt and leaves the rest to the deferred routine.
BOOLEAN ProbeIsr(WDFINTERRUPT interrupt, ULONG)
{
    ++isrRuns;
    probeLine->set(false); // acknowledged
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

// With AutomaticSerialization it runs under the device's lock, so it stays held off while a test
// holds that lock.
void ProbeDpc(WDFINTERRUPT, WDFOBJECT)
{
    ++dpcRuns;
}

// Builds the probe device in a fixed order: device, link, default queue, interrupt, timer. The
// first failure is returned, and the test sees it through node->addStatus().
NTSTATUS ProbeAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    // Must be set on init before WdfDeviceCreate consumes it. It makes a second open fail with
    // STATUS_ACCESS_DENIED while one is open.
    WdfDeviceInitSetExclusive(init, TRUE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ProbeContext);
    // Device scope makes the queue callbacks, the cancel routine and the timer callback share the
    // device's lock. WdfObjectAcquireLock in the tests holds all of them off.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device;
    NTSTATUS s = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(s))
        return s;
    static WCHAR name[] = u"\\DosDevices\\PROBE1";
    // Length leaves out the terminating zero, that is sizeof(name) minus one 2-byte WCHAR, while
    // MaximumLength keeps it. This link is what File::open("PROBE1") finds.
    UNICODE_STRING link = {USHORT(sizeof(name) - 2), USHORT(sizeof(name)), name};
    if (!NT_SUCCESS(s = WdfDeviceCreateSymbolicLink(device, &link)))
        return s;
    WDF_IO_QUEUE_CONFIG queue;
    // The tests show this queue holds requests until the device starts, then presents them in
    // parallel.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoRead = ProbeRead;
    queue.EvtIoDeviceControl = ProbeControl;
    if (!NT_SUCCESS(s = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr)))
        return s;
    WDF_INTERRUPT_CONFIG interrupt;
    WDF_INTERRUPT_CONFIG_INIT(&interrupt, ProbeIsr, ProbeDpc);
    interrupt.AutomaticSerialization = TRUE;
    WDFINTERRUPT irq;
    if (!NT_SUCCESS(s = WdfInterruptCreate(device, &interrupt, WDF_NO_OBJECT_ATTRIBUTES, &irq)))
        return s;
    // Kept so the tests can take the interrupt's lock with WdfInterruptAcquireLock.
    ProbeGetContext(device)->interrupt = irq;
    WDF_TIMER_CONFIG timer;
    WDF_TIMER_CONFIG_INIT(&timer, ProbeTimer);
    WDF_OBJECT_ATTRIBUTES timerAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&timerAttributes);
    timerAttributes.ParentObject = device;
    return WdfTimerCreate(&timer, &timerAttributes, &ProbeGetContext(device)->timer);
}

NTSTATUS ProbeEntry(PDRIVER_OBJECT object, PCUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ProbeAdd);
    return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// Loads the driver and adds a device whose only resource is an interrupt wired to line, but does
// not start it. Tests that need a running device call node->start() themselves.
class Framework : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(kmdf::Platform::loadDriver(ProbeEntry), STATUS_SUCCESS);
        // Set before any test raises the line, so ProbeIsr never sees a null pointer.
        probeLine = &line;
        kmdf::BusDevice bus;
        bus.resources.push_back({kmdf::BusResource::InterruptResource, 0, nullptr, nullptr, &line});
        node = kmdf::Platform::addDevice(bus);
        ASSERT_EQ(node->addStatus(), STATUS_SUCCESS);
        context = ProbeGetContext(node->device());
    }

    void TearDown() override
    {
        // The file is released before the node is removed and the driver unloaded, so nothing
        // holds the device when it goes.
        file.reset();
        node->remove();
        node.reset();
        kmdf::Platform::unloadDriver();
    }

    void open()
    {
        ASSERT_EQ(kmdf::File::open("PROBE1", file), STATUS_SUCCESS);
    }

    // Issues a device control whose completion is reported to w, and returns the request so that
    // the test can cancel it.
    std::shared_ptr<kmdf::IoRequest> control(ULONG code, IoWait &w, std::vector<std::uint8_t> in = {}, std::size_t out = 0)
    {
        return file->deviceControl(code, std::move(in), out, w.callback());
    }

    kmdf::InterruptLine line;
    std::shared_ptr<kmdf::DeviceNode> node;
    std::shared_ptr<kmdf::File> file;
    // Points into the device's context and stays usable only until the node is removed.
    ProbeContext *context = nullptr;
};

TEST_F(Framework, RequestsWaitWhileStoppedAndFailOnceRemoved)
{
    open();
    IoWait held, cancelled;
    file->read(8, held.callback());
    auto r = file->read(8, cancelled.callback());
    EXPECT_FALSE(held.done());
    r->cancel();
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.status(), STATUS_CANCELLED);
    // The cancelled request and the held one were both kept from the driver while the device was
    // stopped.
    EXPECT_EQ(presented, 0);

    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(held.status(), STATUS_SUCCESS);
    EXPECT_EQ(held.result().output, (std::vector<std::uint8_t>{'a', 'b', 'c'}));

    // Zero-length reads never reach the driver.
    IoWait empty;
    const int before = presented;
    file->read(0, empty.callback());
    ASSERT_TRUE(empty.done());
    EXPECT_EQ(empty.status(), STATUS_SUCCESS);
    EXPECT_EQ(presented, before);

    IoWait parked;
    control(Park, parked);
    // Removal cancels the parked request through ProbeCancel and takes the symbolic link away, so
    // a later open finds no name.
    node->remove();
    ASSERT_TRUE(parked.wait());
    EXPECT_EQ(parked.status(), STATUS_CANCELLED);
    IoWait late;
    file->read(8, late.callback());
    EXPECT_EQ(late.status(), STATUS_NO_SUCH_DEVICE);
    std::shared_ptr<kmdf::File> again;
    EXPECT_EQ(kmdf::File::open("PROBE1", again), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Framework, ExclusiveOpenLastsUntilPendingRequestsAreCancelled)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    open();
    std::shared_ptr<kmdf::File> second;
    EXPECT_EQ(kmdf::File::open("PROBE1", second), STATUS_ACCESS_DENIED);
    IoWait parked;
    control(Park, parked);
    EXPECT_FALSE(parked.done());
    bool closed = false;
    // Records whether the parked wait had already completed at the moment the close was reported.
    file->close([&] { closed = parked.done(); });
    EXPECT_TRUE(closed); // the close reported only after the cancelled wait completed
    EXPECT_EQ(parked.status(), STATUS_CANCELLED);
    EXPECT_EQ(parked.completions(), 1);
    EXPECT_EQ(kmdf::File::open("PROBE1", second), STATUS_SUCCESS);
    IoWait afterClose;
    file->read(4, afterClose.callback());
    // A handle used after its close is refused without reaching the driver.
    EXPECT_EQ(afterClose.status(), STATUS_INVALID_HANDLE);
}

TEST_F(Framework, CancellationAskedBeforeMarkingIsReported)
{
    open();
    IoWait w;
    auto r = control(Park, w); // held: the device has not started
    // Cancelled while held by a stopped queue, it never reaches the driver ...
    r->cancel();
    EXPECT_EQ(w.status(), STATUS_CANCELLED);
    // ... and one the driver holds is handed to its cancel routine under the device's lock.
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    IoWait parked;
    auto p = control(Park, parked);
    // Holding the device's lock keeps ProbeCancel from running. The canceller thread blocks, so
    // the 50 ms wait must fail, and it only ends after the lock is released.
    WdfObjectAcquireLock(node->device());
    EXPECT_NE(context->parked, nullptr);
    std::thread canceller([&] { p->cancel(); });
    EXPECT_FALSE(parked.wait(std::chrono::milliseconds(50)));
    WdfObjectReleaseLock(node->device());
    canceller.join();
    EXPECT_EQ(parked.status(), STATUS_CANCELLED);
    EXPECT_EQ(context->parked, nullptr);
}

TEST_F(Framework, BuffersFollowTheirLengths)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    open();
    struct Case
    {
        std::size_t input;
        NTSTATUS status;
    } cases[] = {{0, STATUS_BUFFER_TOO_SMALL}, {3, STATUS_BUFFER_TOO_SMALL}, {4, STATUS_SUCCESS}, {9, STATUS_SUCCESS}};
    for (const auto &c : cases) {
        IoWait w;
        // Each case sends c.input bytes of value 7. Only the length matters to the NeedsFourBytes
        // check.
        control(NeedsFourBytes, w, std::vector<std::uint8_t>(c.input, 7));
        EXPECT_EQ(w.status(), c.status) << c.input << " input bytes";
    }
    IoWait echo;
    control(Echo, echo, {'h', 'i', '!'}, 8);
    EXPECT_EQ(echo.status(), STATUS_SUCCESS);
    EXPECT_EQ(echo.result().output, (std::vector<std::uint8_t>{'h', 'i', '!'}));
    IoWait error;
    control(99, error, {}, 8);
    EXPECT_EQ(error.status(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(error.result().output.empty());
}

TEST_F(Framework, CompletionFaultsStopTheProcess)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    open();
    IoWait w;
    // Each statement runs in a child process, so the faults end only that process and never the
    // test run.
    EXPECT_DEATH(control(CompleteTwice, w), "completed twice");
    EXPECT_DEATH(control(CompleteCancelable, w), "still cancelable");
    EXPECT_DEATH(control(Overlong, w, {}, 4), "more information");
}

TEST_F(Framework, TimersRunOutOnceAndOweTheirCallback)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    WDFTIMER timer = context->timer;
    // ProbeTimer writes timerRuns under the device's lock, so it is read under the same lock.
    auto runs = [&] {
        WdfObjectAcquireLock(node->device());
        const int n = context->timerRuns;
        WdfObjectReleaseLock(node->device());
        return n;
    };
    auto waitRuns = [&](int n) {
        for (int i = 0; i < 10000 && runs() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return runs();
    };

    // Stopped before it runs out: no callback.
    EXPECT_FALSE(WdfTimerStart(timer, -10000LL * 60000));
    EXPECT_TRUE(WdfTimerStop(timer, FALSE));
    // An absolute due time in the past runs out at once; a relative one after its time.
    const auto start = std::chrono::steady_clock::now();
    WdfTimerStart(timer, 1);
    EXPECT_EQ(waitRuns(1), 1);
    // -10000 × 30 is 30 ms relative, which is why at least 30 ms must have passed by the second
    // run.
    WdfTimerStart(timer, -10000LL * 30);
    EXPECT_EQ(waitRuns(2), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    // Run out while the lock is held: stopping it then is too late, the callback still comes.
    WdfObjectAcquireLock(node->device());
    // The timer expires while the lock is held, so its callback becomes owed and cannot run until
    // the release.
    WdfTimerStart(timer, 0);
    for (int i = 0; i < 10000 && kmdf::Platform::callbacksOwed(timer) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kmdf::Platform::callbacksOwed(timer), 1);
    // Stop returns FALSE because the timer has already left the queue. The owed callback still
    // runs after release, making the third run.
    EXPECT_FALSE(WdfTimerStop(timer, FALSE));
    WdfObjectReleaseLock(node->device());
    EXPECT_EQ(waitRuns(3), 3);
}

// A callback that waits for the lock is queued once: the timer started again and run out meanwhile has that one
// callback stand for both expiries. Once the callback has started, the next expiry owes a callback of its own.
TEST_F(Framework, ATimerRunningOutWhileItsCallbackWaitsOwesNoSecondOne)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    WDFTIMER timer = context->timer;
    auto eventually = [](auto condition) {
        for (int i = 0; i < 10000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };
    WdfObjectAcquireLock(node->device());
    const int before = context->timerRuns;
    WdfTimerStart(timer, 0);
    ASSERT_TRUE(eventually([&] { return kmdf::Platform::callbacksOwed(timer) == 1; }));
    // Restarted while the first callback is still owed, the timer expires again, but the owed
    // count stays at 1: one callback stands for both expiries.
    WdfTimerStart(timer, 0);
    EXPECT_TRUE(eventually([&] { return !kmdf::Platform::timerStarted(timer); })) << "ran out again";
    EXPECT_EQ(kmdf::Platform::callbacksOwed(timer), 1);
    WdfObjectReleaseLock(node->device());
    ASSERT_TRUE(eventually([&] { return kmdf::Platform::timerIdle(timer); }));
    WdfObjectAcquireLock(node->device());
    EXPECT_EQ(context->timerRuns, before + 1);
    WdfObjectReleaseLock(node->device());

    // The earlier callback has now started and finished, so this expiry owes a new one, and the
    // run count reaches before + 2.
    WdfTimerStart(timer, 0);
    ASSERT_TRUE(eventually([&] { return kmdf::Platform::timerIdle(timer); }));
    WdfObjectAcquireLock(node->device());
    EXPECT_EQ(context->timerRuns, before + 2);
    WdfObjectReleaseLock(node->device());
}

TEST_F(Framework, DeferredRoutineWaitsForTheDeviceLockWhileTheInterruptRoutineDoesNot)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    // Both counters are reset so the checks count only this test's interrupt.
    isrRuns = dpcRuns = 0;
    WdfObjectAcquireLock(node->device());
    // Raising the line while the device's lock is held shows the ISR running while its deferred
    // routine waits for the lock.
    line.set(true);
    for (int i = 0; i < 10000 && isrRuns == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(isrRuns, 1);
    EXPECT_EQ(dpcRuns, 0);
    WdfObjectReleaseLock(node->device());
    for (int i = 0; i < 10000 && dpcRuns == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(dpcRuns, 1);
}

TEST_F(Framework, TheInterruptRoutineWaitsWhileTheDriverHoldsTheInterruptsLock)
{
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    isrRuns = 0;
    // Holding the interrupt's lock keeps ProbeIsr from running. The platform reports the routine
    // as waiting until the lock is released.
    WdfInterruptAcquireLock(context->interrupt);
    line.set(true);
    for (int i = 0; i < 10000 && !kmdf::Platform::interruptRoutineWaiting(context->interrupt); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(kmdf::Platform::interruptRoutineWaiting(context->interrupt));
    EXPECT_EQ(isrRuns, 0);
    WdfInterruptReleaseLock(context->interrupt);
    for (int i = 0; i < 10000 && isrRuns == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(isrRuns, 1);
    EXPECT_FALSE(kmdf::Platform::interruptRoutineWaiting(context->interrupt));
}

TEST(Kernel, IntegerToTextKeepsRoomForTheTerminatingZero)
{
    // Three WCHARs is 6 bytes. "99" needs two digits plus the terminating zero, so it fits, while
    // "100" would need four and overflows.
    WCHAR buffer[3];
    UNICODE_STRING text = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(99, 10, &text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"99");
    EXPECT_EQ(RtlIntegerToUnicodeString(100, 10, &text), STATUS_BUFFER_OVERFLOW);

    WCHAR name[5] = u"AB";
    // The destination holds "AB" as 4 bytes out of 10. A 4-character tail makes 12 bytes and is
    // refused, while 3 characters make exactly 10, giving "ABCDE" with no room left for a
    // terminator.
    UNICODE_STRING into = {4, sizeof(name), name};
    WCHAR more[] = u"CDEF";
    UNICODE_STRING tail = {8, 10, more};
    EXPECT_EQ(RtlAppendUnicodeStringToString(&into, &tail), STATUS_BUFFER_TOO_SMALL);
    tail.Length = 6;
    EXPECT_EQ(RtlAppendUnicodeStringToString(&into, &tail), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(into.Buffer, into.Length / 2), u"ABCDE");
}

} // namespace
