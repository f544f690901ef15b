#pragma once

// The driver's per-card state, its rings and the model codes that select every register access.

#include "registers.h"

#include "drevonix/device.h"
#include "kernel.h"
#include "wdf.h"

constexpr ULONG RingSlots = 255; // of which 254 can be filled: one slot always stays free
constexpr ULONG RecordSlotSize = ULONG(drevonix::RecordSize);

// ModelCode values with a meaning; every other value (another subsystem id, CardModelC with a 128-byte
// window) drives nothing.
constexpr ULONG ModelB = CardModelB;
constexpr ULONG ModelBFlags = CardModelB | FlagRegisterVariant;
constexpr ULONG ModelC = CardModelC;
constexpr ULONG ModelD = CardModelD;
constexpr ULONG ModelDFlags = CardModelD | FlagRegisterVariant;
constexpr ULONG ModelEFlags = CardModelE | FlagRegisterVariant;

struct DeviceContext
{
    ULONG ModelCode;
    USHORT SubsystemVendorId;
    USHORT SubsystemId;
    ULONG PortBase;
    ULONG InterruptControlPort;
    UCHAR IsrRing[RingSlots];
    UCHAR IsrRingWrite; // written by the interrupt routine only, read with acquire by the deferred routine
    UCHAR IsrRingRead;  // written by the deferred routine only
    PUCHAR RecordWindow;
    ULONG RecordWindowLength;
    ULONG RecordLength; // the window's length (a record is always read whole), or the last record-FIFO record's
    WDFREQUEST PendingRecordRequest;
    WDFTIMER RecordTimer;
    UCHAR RecordRing[RingSlots][RecordSlotSize];
    USHORT RecordRingLength[RingSlots]; // bytes of the record in each slot
    UCHAR RecordRingWrite;
    UCHAR RecordRingRead;
    WDFREQUEST PendingInterruptRequest;
    WDFTIMER InterruptTimer;
    UCHAR InterruptRing[RingSlots];
    UCHAR InterruptRingWrite;
    UCHAR InterruptRingRead;
    WDFREQUEST PendingStatusRequest;
    WDFTIMER StatusTimer;
    UCHAR StatusRing[RingSlots];
    UCHAR StatusRingWrite;
    UCHAR StatusRingRead;
    ULONG HandshakeDelayTicks;
    // Per wait kind (record, interrupt, status): when its pending wait runs out, in performance-counter ticks
    // (NoDeadline: never). A timer's callback may come for an earlier wait whose timer was stopped too late, or
    // stand for that and the pending wait's expiry at once (a callback already queued is not queued twice), so
    // the callback goes by the pending wait's own deadline, not by the fact that it was called.
    LONGLONG RecordDeadline, InterruptDeadline, StatusDeadline;
    // The interrupt object, whose lock keeps the interrupt routine out of a request's register accesses.
    WDFINTERRUPT Interrupt;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, DeviceGetContext)

// Ring discipline, the same for every ring.
inline UCHAR RingNext(UCHAR index)
{
    return UCHAR((index + 1) % RingSlots);
}
inline bool RingEmpty(UCHAR write, UCHAR read)
{
    return write == read;
}
inline bool RingFull(UCHAR write, UCHAR read)
{
    return RingNext(write) == read;
}
inline USHORT RingCount(UCHAR write, UCHAR read)
{
    return USHORT(read > write ? write + RingSlots - read : write - read);
}
// Puts a byte; a full ring drops it.
inline void RingPut(UCHAR *ring, UCHAR &write, UCHAR read, UCHAR value)
{
    if (RingFull(write, read))
        return;
    ring[write] = value;
    write = RingNext(write);
}

// Model groups.
inline bool IsCountModel(ULONG model)
{
    return model == ModelB || model == ModelC || model == ModelD;
}
inline bool IsFlagModel(ULONG model)
{
    return model == ModelBFlags || model == ModelDFlags || model == ModelEFlags;
}
// Models whose interrupt routine runs a handshake on a register that the read and write loops read too:
// CardModelD's register +1 with the flag variant, where a read between the routine's fetch and its byte read
// takes the status byte (the loop sees it as flags, the routine gets flags as its byte). The loops hold the
// interrupt's lock around each status read and the data access it decides. CardModelB's flag variant shares
// +4 with its routine as well, but reading +4 changes nothing on the card and the routine's write-back
// carries only its acknowledgement and the enable bit, which changes under the interrupt's lock alone.
inline bool SharesRegisterWithInterrupt(ULONG model)
{
    return model == ModelDFlags;
}

inline bool HasRecords(ULONG model)
{
    return model == ModelB || model == ModelBFlags || model == ModelC;
}

// Port addresses in the card's I/O space.
inline PUCHAR Port8(ULONG port)
{
    return reinterpret_cast<PUCHAR>(ULONG_PTR(port));
}
inline PUSHORT Port16(ULONG port)
{
    return reinterpret_cast<PUSHORT>(ULONG_PTR(port));
}
inline PULONG Port32(ULONG port)
{
    return reinterpret_cast<PULONG>(ULONG_PTR(port));
}

// A wait kind's timer with the deadline of its pending wait.
constexpr LONGLONG NoDeadline = 0x7FFFFFFFFFFFFFFFLL;
struct WaitTimer
{
    WDFTIMER Timer;
    LONGLONG *Deadline;
};
inline WaitTimer RecordWaitTimer(DeviceContext *c)
{
    return {c->RecordTimer, &c->RecordDeadline};
}
inline WaitTimer InterruptWaitTimer(DeviceContext *c)
{
    return {c->InterruptTimer, &c->InterruptDeadline};
}
inline WaitTimer StatusWaitTimer(DeviceContext *c)
{
    return {c->StatusTimer, &c->StatusDeadline};
}

// A byte wait kind: its slot, ring and timer.
struct ByteWait
{
    WDFREQUEST *Slot;
    UCHAR *Ring;
    UCHAR *Write;
    UCHAR *Read;
    WaitTimer Timer;
};
inline ByteWait StatusWait(DeviceContext *c)
{
    return {&c->PendingStatusRequest, c->StatusRing, &c->StatusRingWrite, &c->StatusRingRead, StatusWaitTimer(c)};
}
inline ByteWait InterruptWait(DeviceContext *c)
{
    return {&c->PendingInterruptRequest, c->InterruptRing, &c->InterruptRingWrite, &c->InterruptRingRead,
            InterruptWaitTimer(c)};
}
