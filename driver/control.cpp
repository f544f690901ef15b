// Device control: the three waits with their timers and cancel routines, the queue counts, flushing and the
// controller signal. Every request completes exactly once: a pending wait by the deferred routine, its timer
// or its cancel routine, the first two only after taking it back from cancellation.

#include "driver.h"

#include <algorithm>
#include <cstring>

namespace {

void Complete(WDFREQUEST request, NTSTATUS status, std::size_t information)
{
    WdfRequestCompleteWithInformation(request, status, information);
}

LONGLONG Now(LONGLONG &frequency)
{
    LARGE_INTEGER hertz;
    const LONGLONG now = KeQueryPerformanceCounter(&hertz).QuadPart;
    frequency = hertz.QuadPart > 0 ? hertz.QuadPart : 1;
    return now;
}

// Gives the pending wait its deadline and starts its timer. The deadline is taken before the timer starts and
// rounded down, so that it has passed by the time the timer runs out.
void StartWaitTimer(const WaitTimer &timer, LONG timeout)
{
    LONGLONG frequency;
    const LONGLONG now = Now(frequency);
    *timer.Deadline = timeout > 0 ? now + timeout * (frequency / 1000) + timeout * (frequency % 1000) / 1000 : now;
    // Milliseconds to 100 ns units, negative: relative. A non-positive time-out becomes a due time that has
    // passed already.
    WdfTimerStart(timer.Timer, LONGLONG(timeout) * -10000);
}

// Puts a wait in its slot, cancelable; false (and completed) when its cancellation was asked for already.
bool PendWait(WDFREQUEST *slot, WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel)
{
    *slot = request;
    const NTSTATUS status = WdfRequestMarkCancelable(request, cancel);
    if (NT_SUCCESS(status))
        return true;
    *slot = nullptr;
    Complete(request, status, 0);
    return false;
}

void WaitByte(const ByteWait &wait, WDFREQUEST request, LONG timeout)
{
    if (!RingEmpty(*wait.Write, *wait.Read)) {
        PVOID out;
        const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
        if (NT_SUCCESS(status)) {
            *static_cast<PUCHAR>(out) = wait.Ring[*wait.Read];
            *wait.Read = RingNext(*wait.Read);
        }
        Complete(request, status, NT_SUCCESS(status) ? 1 : 0);
        return;
    }
    if (*wait.Slot) {
        Complete(request, STATUS_CANCELLED, 0);
        return;
    }
    if (timeout == 0) {
        Complete(request, STATUS_IO_TIMEOUT, 0);
        return;
    }
    if (!PendWait(wait.Slot, request, EvtRequestCancelByteWait))
        return;
    if (timeout > 0)
        StartWaitTimer(wait.Timer, timeout);
    else
        *wait.Timer.Deadline = NoDeadline;
}

void WaitDataRecord(DeviceContext *context, WDFREQUEST request, std::size_t outputLength, LONG timeout)
{
    if (!HasRecords(context->ModelCode)) {
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    if (!RingEmpty(context->RecordRingWrite, context->RecordRingRead)) {
        PVOID out;
        std::size_t n = 0;
        const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 0, &out, nullptr);
        if (NT_SUCCESS(status)) {
            const UCHAR r = context->RecordRingRead;
            n = std::min<std::size_t>(outputLength, context->RecordRingLength[r]);
            std::memcpy(out, context->RecordRing[r], n);
            context->RecordRingRead = RingNext(r);
        }
        Complete(request, status, n);
        return;
    }
    if (context->PendingRecordRequest) {
        Complete(request, STATUS_CANCELLED, 0);
        return;
    }
    if (!PendWait(&context->PendingRecordRequest, request, EvtRequestCancelRecordWait))
        return;
    // Whatever the time-out: a record wait never waits without limit.
    StartWaitTimer(RecordWaitTimer(context), timeout);
}

// A wait kind's timer ran out: time out the pending wait when its deadline has passed. The call may belong to an
// earlier wait, whose timer was stopped too late; then the pending wait goes on, and its timer is started again
// for the rest of its time (the call may have stood for its expiry too, which then comes no more).
void TimeOutWait(const WaitTimer &timer, WDFREQUEST *slot)
{
    if (!*slot || *timer.Deadline == NoDeadline)
        return;
    LONGLONG frequency;
    const LONGLONG now = Now(frequency);
    if (now < *timer.Deadline) {
        const LONGLONG ticks = *timer.Deadline - now;
        const LONGLONG rest = ticks / frequency * 10000000 + (ticks % frequency * 10000000 + frequency - 1) / frequency;
        WdfTimerStart(timer.Timer, -rest);
        return;
    }
    if (NT_SUCCESS(WdfRequestUnmarkCancelable(*slot)))
        Complete(*slot, STATUS_IO_TIMEOUT, 0);
    // When the unmark failed, the cancel routine completes it.
    *slot = nullptr;
}

DeviceContext *ContextOf(WDFREQUEST request)
{
    return DeviceGetContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
}

} // namespace

void CompleteByteWait(const ByteWait &wait, UCHAR byte)
{
    WDFREQUEST request = *wait.Slot;
    *wait.Slot = nullptr;
    WdfTimerStop(wait.Timer.Timer, FALSE);
    if (!NT_SUCCESS(WdfRequestUnmarkCancelable(request))) {
        // Its cancellation has begun: the cancel routine completes it, and the byte is queued as if no wait had
        // been pending, for the next wait of its kind.
        RingPut(wait.Ring, *wait.Write, *wait.Read, byte);
        return;
    }
    PVOID out;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    if (NT_SUCCESS(status))
        *static_cast<PUCHAR>(out) = byte;
    Complete(request, status, NT_SUCCESS(status) ? 1 : 0);
}

void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, std::size_t OutputBufferLength, std::size_t,
                        ULONG IoControlCode)
{
    using namespace drevonix;
    DeviceContext *context = DeviceGetContext(WdfIoQueueGetDevice(Queue));
    const ULONG p = context->PortBase;
    LONG v = 0;
    switch (IoControlCode) {
    case IOCTL_WAIT_DATA_RECORD:
    case IOCTL_WAIT_INTERRUPT_BYTE:
    case IOCTL_GET_QUEUE_COUNT:
    case IOCTL_WAIT_STATUS_BYTE:
    case IOCTL_FLUSH: {
        PVOID in;
        const NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(LONG), &in, nullptr);
        if (!NT_SUCCESS(status)) {
            Complete(Request, status, 0);
            return;
        }
        std::memcpy(&v, in, sizeof(v));
        break;
    }
    default:
        break;
    }

    switch (IoControlCode) {
    case IOCTL_WAIT_DATA_RECORD:
        WaitDataRecord(context, Request, OutputBufferLength, v);
        break;
    case IOCTL_SIGNAL_CONTROLLER:
        if (!HasRecords(context->ModelCode)) {
            WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
            break;
        }
        WRITE_PORT_UCHAR(Port8(p + RegStatusByte), ControllerSignal);
        Complete(Request, STATUS_SUCCESS, 0);
        break;
    case IOCTL_WAIT_INTERRUPT_BYTE:
        WaitByte(InterruptWait(context), Request, v);
        break;
    case IOCTL_WAIT_STATUS_BYTE:
        WaitByte(StatusWait(context), Request, v);
        break;
    case IOCTL_GET_QUEUE_COUNT: {
        PVOID out;
        const NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(USHORT), &out, nullptr);
        if (!NT_SUCCESS(status)) {
            Complete(Request, status, 0);
            break;
        }
        USHORT count = 0;
        switch (v) {
        case QueueCountReadFifo: count = USHORT(ReadFifoCount(context)); break;
        case QueueCountRecords: count = RingCount(context->RecordRingWrite, context->RecordRingRead); break;
        case QueueCountInterruptBytes: count = RingCount(context->InterruptRingWrite, context->InterruptRingRead); break;
        case QueueCountStatusBytes: count = RingCount(context->StatusRingWrite, context->StatusRingRead); break;
        default: break;
        }
        std::memcpy(out, &count, sizeof(count));
        Complete(Request, status, sizeof(USHORT));
        break;
    }
    case IOCTL_FLUSH: {
        const UCHAR flags = UCHAR(v);
        if (flags & FlushReadFifo) {
            UCHAR scratch[RecordSlotSize];
            ReadFifo(context, nullptr, STATUS_SUCCESS, scratch, sizeof(scratch));
        }
        if (flags & FlushRecords)
            context->RecordRingRead = context->RecordRingWrite;
        if (flags & FlushInterruptBytes)
            context->InterruptRingRead = context->InterruptRingWrite;
        if (flags & FlushStatusBytes)
            context->StatusRingRead = context->StatusRingWrite;
        Complete(Request, STATUS_SUCCESS, 0);
        break;
    }
    default:
        Complete(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void EvtTimerStatusWait(WDFTIMER Timer)
{
    DeviceContext *context = DeviceGetContext(WdfTimerGetParentObject(Timer));
    TimeOutWait(StatusWaitTimer(context), &context->PendingStatusRequest);
}

void EvtTimerInterruptWait(WDFTIMER Timer)
{
    DeviceContext *context = DeviceGetContext(WdfTimerGetParentObject(Timer));
    TimeOutWait(InterruptWaitTimer(context), &context->PendingInterruptRequest);
}

void EvtTimerRecordWait(WDFTIMER Timer)
{
    DeviceContext *context = DeviceGetContext(WdfTimerGetParentObject(Timer));
    TimeOutWait(RecordWaitTimer(context), &context->PendingRecordRequest);
}

void EvtRequestCancelByteWait(WDFREQUEST Request)
{
    DeviceContext *context = ContextOf(Request);
    if (Request == context->PendingInterruptRequest) {
        WdfTimerStop(context->InterruptTimer, FALSE);
        context->PendingInterruptRequest = nullptr;
    }
    if (Request == context->PendingStatusRequest) {
        WdfTimerStop(context->StatusTimer, FALSE);
        context->PendingStatusRequest = nullptr;
    }
    Complete(Request, STATUS_CANCELLED, 0);
}

void EvtRequestCancelRecordWait(WDFREQUEST Request)
{
    DeviceContext *context = ContextOf(Request);
    // Only the pending wait's own timer: a wait that pends meanwhile keeps its own.
    if (Request == context->PendingRecordRequest) {
        WdfTimerStop(context->RecordTimer, FALSE);
        context->PendingRecordRequest = nullptr;
    }
    Complete(Request, STATUS_CANCELLED, 0);
}
