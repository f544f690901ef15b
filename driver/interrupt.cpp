// The interrupt path: the interrupt routine claims, acknowledges and saves the status byte; the deferred
// routine hands each byte to the pending waits or queues it, and reads the data record that comes with 0xBC.

#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Returns FALSE whenever the card's claim bits are not all set, so a shared line can offer the
// interrupt to other routines. A claimed interrupt queues one byte for the deferred routine,
// except on the model D release path, which returns TRUE with nothing queued and no deferred run.
BOOLEAN EvtInterruptIsr(WDFINTERRUPT Interrupt, ULONG)
{
    DeviceContext *context = DeviceGetContext(WdfInterruptGetDevice(Interrupt));
    const ULONG p = context->PortBase;
    const ULONG icp = context->InterruptControlPort;
    UCHAR byte;
    switch (context->ModelCode) {
    case ModelB:
    case ModelBFlags:
    case ModelC: {
        const UCHAR s = READ_PORT_UCHAR(Port8(p + RegStatus));
        // The mask compare needs every bit of StatusInterrupt set; a status with only some of them
        // counts as not this card's.
        if ((s & StatusInterrupt) != StatusInterrupt)
            return FALSE;
        byte = READ_PORT_UCHAR(Port8(p + RegStatusByte));
        WRITE_PORT_UCHAR(Port8(p + RegStatus), s); // bit 5 set: acknowledged
        break;
    }
    case ModelD:
    case ModelDFlags: {
        if ((READ_PORT_ULONG(Port32(icp)) & IntcsrClaim) != IntcsrClaim)
            return FALSE;
        const UCHAR c = READ_PORT_UCHAR(Port8(p + RegHandshake));
        if (!(c & ModelDStatusWaiting)) {
            // Nothing behind it: run the handshake through once so the card lets go.
            READ_PORT_UCHAR(Port8(p + RegHandshake));
            WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeStep1);
            WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeStep2);
            WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeFetch);
            READ_PORT_UCHAR(Port8(p + RegHandshake));
            // Claimed, even though no byte is queued and no deferred run is requested.
            return TRUE;
        }
        if (context->ModelCode == ModelDFlags) {
            // Busy-waits HandshakeDelayTicks counter ticks before the fetch. Only the low 32 bits
            // are kept, and the unsigned subtraction survives their wrap: a t0 of 0xFFFFFFF0 and a
            // later reading of 0x00000010 give 0x20 ticks.
            const ULONG t0 = ULONG(KeQueryPerformanceCounter(nullptr).QuadPart);
            while (ULONG(KeQueryPerformanceCounter(nullptr).QuadPart) - t0 < context->HandshakeDelayTicks) {
            }
        }
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeFetch);
        byte = READ_PORT_UCHAR(Port8(p + RegHandshake));
        break;
    }
    case ModelEFlags:
        if ((READ_PORT_ULONG(Port32(icp)) & IntcsrClaim) != IntcsrClaim)
            return FALSE;
        // This model acknowledges with a write to the byte after the control port and reads no
        // status byte from the card; 0xFF is queued in its place.
        WRITE_PORT_UCHAR(Port8(icp + 1), IntcsrEdgeClear);
        byte = 0xFF;
        break;
    default:
        return FALSE;
    }
    // One producer (here), one consumer (the deferred routine): the slot is stored before the index moves.
    std::atomic_ref<UCHAR> write(context->IsrRingWrite);
    std::atomic_ref<UCHAR> read(context->IsrRingRead);
    const UCHAR w = write.load(std::memory_order_relaxed);
    // When RingFull reports the ring full, the byte is dropped, but the interrupt is still claimed
    // and the deferred routine still queued.
    if (!RingFull(w, read.load(std::memory_order_acquire))) {
        context->IsrRing[w] = byte;
        write.store(RingNext(w), std::memory_order_release);
    }
    // If a deferred run is already queued, this call does nothing. That run has not started yet,
    // and it drains the ring until the indices meet, so it takes this byte too.
    WdfInterruptQueueDpcForIsr(Interrupt);
    return TRUE;
}

namespace {

// Reads the record into the next slot of the record queue; a full queue leaves it on the card.
void QueueRecord(DeviceContext *context)
{
    if (RingFull(context->RecordRingWrite, context->RecordRingRead))
        return;
    const UCHAR w = context->RecordRingWrite;
    // The returned length is at most RecordSlotSize, the capacity passed. The write index moves
    // only after the slot and its length are stored.
    context->RecordRingLength[w] = USHORT(ReadDataRecord(context, context->RecordRing[w], RecordSlotSize));
    context->RecordRingWrite = RingNext(w);
}

// Completes the pending record wait (taken back from cancellation) with the record. The record is read whole,
// whatever the wait's output length: that length limits only what this wait gets, never how the card is read.
void CompleteRecordWait(DeviceContext *context, WDFREQUEST request)
{
    PVOID buffer;
    std::size_t length = 0;
    // Retrieval fails for a zero-length output buffer, among other cases; the wait then completes
    // with that error and 0 bytes, and the record is not read from the card.
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 0, &buffer, &length);
    std::size_t n = 0;
    if (NT_SUCCESS(status)) {
        UCHAR record[RecordSlotSize];
        // Example: a 200-byte record and a 64-byte output buffer copy 64 bytes, and 64 is reported
        // as the information.
        n = std::min<std::size_t>(ReadDataRecord(context, record, RecordSlotSize), length);
        std::memcpy(buffer, record, n);
    }
    WdfRequestCompleteWithInformation(request, status, n);
}

} // namespace

// Drains every byte the interrupt routine queued, in order. Each byte first goes to the pending
// status wait or to the status ring. Read and message bytes stop there. A data-record byte then
// serves the record wait or the record queue. Any other byte also goes to the pending interrupt
// wait or to the interrupt ring.
void EvtInterruptDpc(WDFINTERRUPT, WDFOBJECT AssociatedObject)
{
    DeviceContext *context = DeviceGetContext(AssociatedObject);
    std::atomic_ref<UCHAR> write(context->IsrRingWrite);
    std::atomic_ref<UCHAR> read(context->IsrRingRead);
    for (;;) {
        const UCHAR r = read.load(std::memory_order_relaxed);
        // The acquire load pairs with the producer's release store, so the slot at r already holds
        // its byte once the write index is seen past it.
        if (r == write.load(std::memory_order_acquire))
            break;
        // The byte is copied out before the read index is released, since after the release the
        // producer may reuse the slot.
        const UCHAR b = context->IsrRing[r];
        read.store(RingNext(r), std::memory_order_release);

        if (context->PendingStatusRequest)
            CompleteByteWait(StatusWait(context), b);
        else
            RingPut(context->StatusRing, context->StatusRingWrite, context->StatusRingRead, b);

        if (b == drevonix::ReadInterrupt || b == drevonix::MessageInterrupt)
            continue;

        if (b == drevonix::DataRecordInterrupt) {
            // PendingRecordRequest is cleared first, so a later record byte in this loop no longer
            // sees this wait, whichever way the unmark goes.
            if (WDFREQUEST request = context->PendingRecordRequest) {
                context->PendingRecordRequest = nullptr;
                WdfTimerStop(context->RecordTimer, FALSE);
                // Unmarking succeeds only while no cancellation has claimed the request, so a
                // success makes this routine the one that completes it.
                if (NT_SUCCESS(WdfRequestUnmarkCancelable(request))) {
                    CompleteRecordWait(context, request);
                    continue;
                }
                // Its cancellation has begun: the cancel routine completes it, and the record is queued as if no
                // wait had been pending, for the next one.
            }
            QueueRecord(context);
            continue;
        }

        if (context->PendingInterruptRequest)
            CompleteByteWait(InterruptWait(context), b);
        else
            RingPut(context->InterruptRing, context->InterruptRingWrite, context->InterruptRingRead, b);
    }
}

// Returns the number of bytes copied, at most Capacity. The BFlags model pulls its FIFO one byte
// at a time until the status register shows StatusRecordEnd or the limit is hit, and it stores the
// count in RecordLength. Other models copy from the mapped window the least of RecordLength,
// RecordWindowLength and Capacity: 120, 256 and 64 give 64, and any of them at 0 copies nothing.
ULONG ReadDataRecord(DeviceContext *Context, PUCHAR Target, ULONG Capacity)
{
    if (Context->ModelCode == ModelBFlags) {
        const ULONG p = Context->PortBase;
        const ULONG limit = std::min(RecordSlotSize, Capacity);
        Context->RecordLength = 0;
        while (!(READ_PORT_UCHAR(Port8(p + RegStatus)) & StatusRecordEnd) && Context->RecordLength < limit)
            Target[Context->RecordLength++] = READ_PORT_UCHAR(Port8(p + RegRecordFifo));
        return Context->RecordLength;
    }
    const ULONG n = std::min({Context->RecordLength, Context->RecordWindowLength, Capacity});
    if (n > 0)
        READ_REGISTER_BUFFER_UCHAR(Context->RecordWindow, Target, n);
    return n;
}

// Always reports success, unknown models included, which enable nothing. Models B and C set
// StatusEnable and keep the other status bits. Model D runs the handshake's reset and sync pair
// twice, then the release sequence the interrupt routine uses, before setting the PCI enable bit.
// Model EFlags sets that bit alone.
NTSTATUS EvtInterruptEnable(WDFINTERRUPT, WDFDEVICE AssociatedDevice)
{
    DeviceContext *context = DeviceGetContext(AssociatedDevice);
    const ULONG p = context->PortBase;
    const ULONG icp = context->InterruptControlPort;
    switch (context->ModelCode) {
    case ModelB:
    case ModelBFlags:
    case ModelC:
        WRITE_PORT_UCHAR(Port8(p + RegStatus), UCHAR(READ_PORT_UCHAR(Port8(p + RegStatus)) | StatusEnable));
        break;
    case ModelD:
    case ModelDFlags:
        READ_PORT_UCHAR(Port8(p + RegHandshake));
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeReset);
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeSync);
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeReset);
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeSync);
        READ_PORT_UCHAR(Port8(p + RegHandshake));
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeStep1);
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeStep2);
        WRITE_PORT_UCHAR(Port8(p + RegHandshake), HandshakeFetch);
        READ_PORT_UCHAR(Port8(p + RegHandshake));
        WRITE_PORT_ULONG(Port32(icp), READ_PORT_ULONG(Port32(icp)) | IntcsrPciEnable);
        break;
    case ModelEFlags:
        WRITE_PORT_ULONG(Port32(icp), READ_PORT_ULONG(Port32(icp)) | IntcsrPciEnable);
        break;
    default:
        break;
    }
    return STATUS_SUCCESS;
}

// The reverse of enabling, and also always successful: models B and C clear StatusEnable, and
// models D, DFlags and EFlags only clear the PCI enable bit, with no handshake.
NTSTATUS EvtInterruptDisable(WDFINTERRUPT, WDFDEVICE AssociatedDevice)
{
    DeviceContext *context = DeviceGetContext(AssociatedDevice);
    const ULONG p = context->PortBase;
    const ULONG icp = context->InterruptControlPort;
    switch (context->ModelCode) {
    case ModelB:
    case ModelBFlags:
    case ModelC:
        WRITE_PORT_UCHAR(Port8(p + RegStatus), UCHAR(READ_PORT_UCHAR(Port8(p + RegStatus)) & ~StatusEnable));
        break;
    case ModelD:
    case ModelDFlags:
    case ModelEFlags:
        WRITE_PORT_ULONG(Port32(icp), READ_PORT_ULONG(Port32(icp)) & ~IntcsrPciEnable);
        break;
    default:
        break;
    }
    return STATUS_SUCCESS;
}
