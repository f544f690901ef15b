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

void StartWaitTimer(const WaitTimer &timer, LONG timeout)
{
    // Milliseconds to 100 ns units, negative: relative. A non-positive time-out becomes a due time that has
    // passed already.
    WdfTimerStart(timer.Timer, LONGLONG(timeout) * -10000);
    *timer.Armed = TRUE;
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
    context->RecordLength = ULONG(std::min<std::size_t>(outputLength, ULONG(-1)));
    if (!PendWait(&context->PendingRecordRequest, request, EvtRequestCancelRecordWait))
        return;
    // Whatever the time-out: a record wait never waits without limit.
    StartWaitTimer(RecordWaitTimer(context), timeout);
}

// A wait kind's timer ran out: time out its pending wait, unless the callback belongs to an earlier wait.
void TimeOutWait(const WaitTimer &timer, WDFREQUEST *slot)
{
    if (*timer.Stale) {
        --*timer.Stale;
        return;
    }
    *timer.Armed = FALSE;
    if (*slot && NT_SUCCESS(WdfRequestUnmarkCancelable(*slot)))
        Complete(*slot, STATUS_IO_TIMEOUT, 0);
    // When the unmark failed, the cancel routine completes it.
    *slot = nullptr;
}

DeviceContext *ContextOf(WDFREQUEST request)
{
    return DeviceGetContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
}

} // namespace

void StopWaitTimer(const WaitTimer &timer)
{
    if (!WdfTimerStop(timer.Timer, FALSE) && *timer.Armed)
        ++*timer.Stale; // it ran out already: its callback is on its way and belongs to this wait
    *timer.Armed = FALSE;
}

void CompleteByteWait(const ByteWait &wait, UCHAR byte)
{
    WDFREQUEST request = *wait.Slot;
    PVOID out;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    if (NT_SUCCESS(status))
        *static_cast<PUCHAR>(out) = byte;
    StopWaitTimer(wait.Timer);
    if (NT_SUCCESS(WdfRequestUnmarkCancelable(request)))
        Complete(request, status, NT_SUCCESS(status) ? 1 : 0);
    // Otherwise the cancel routine completes it; the byte is used up either way.
    *wait.Slot = nullptr;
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
        StopWaitTimer(InterruptWaitTimer(context));
        context->PendingInterruptRequest = nullptr;
    }
    if (Request == context->PendingStatusRequest) {
        StopWaitTimer(StatusWaitTimer(context));
        context->PendingStatusRequest = nullptr;
    }
    Complete(Request, STATUS_CANCELLED, 0);
}

void EvtRequestCancelRecordWait(WDFREQUEST Request)
{
    DeviceContext *context = ContextOf(Request);
    // Only the pending wait's own timer: a wait that pends meanwhile keeps its own.
    if (Request == context->PendingRecordRequest) {
        StopWaitTimer(RecordWaitTimer(context));
        context->PendingRecordRequest = nullptr;
    }
    Complete(Request, STATUS_CANCELLED, 0);
}
