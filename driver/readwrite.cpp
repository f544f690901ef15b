// Reads from the card's read FIFO and writes into its write FIFO: never waiting, one port access a byte.

#include "driver.h"

#include <algorithm>

namespace {

// Holds the interrupt's lock for one step of a loop (a status read and the data access it decides) on the
// models whose interrupt routine shares that status register; on the others it does nothing. One step at a
// time, not the whole loop: the routine then waits at most two port accesses, not a whole FIFO's worth.
class RegisterStep
{
public:
    explicit RegisterStep(const DeviceContext *context)
        : interrupt(SharesRegisterWithInterrupt(context->ModelCode) ? context->Interrupt : nullptr)
    {
        if (interrupt)
            WdfInterruptAcquireLock(interrupt);
    }
    ~RegisterStep()
    {
        if (interrupt)
            WdfInterruptReleaseLock(interrupt);
    }
    RegisterStep(const RegisterStep &) = delete;
    RegisterStep &operator=(const RegisterStep &) = delete;

private:
    WDFINTERRUPT interrupt;
};

// ReadFifoCount without the lock: for callers that hold it already.
ULONG ReadyCount(DeviceContext *Context)
{
    const ULONG p = Context->PortBase;
    switch (Context->ModelCode) {
    case ModelB:
    case ModelC:
    case ModelD:
        return READ_PORT_USHORT(Port16(p + RegReadCount));
    case ModelEFlags:
        return (READ_PORT_UCHAR(Port8(p + RegHandshake)) & ModelEReadEmpty) ? 0 : 1;
    case ModelBFlags:
        return (READ_PORT_UCHAR(Port8(p + RegStatus)) & StatusReadEmpty) ? 0 : 1;
    case ModelDFlags:
        return (READ_PORT_UCHAR(Port8(p + RegHandshake)) & ModelDReadEmpty) ? 0 : 1;
    default:
        return 0;
    }
}

} // namespace

ULONG ReadFifoCount(DeviceContext *Context)
{
    RegisterStep step(Context);
    return ReadyCount(Context);
}

void ReadFifo(DeviceContext *Context, WDFREQUEST Request, NTSTATUS Status, PUCHAR Buffer, std::size_t Length)
{
    const ULONG p = Context->PortBase;
    std::size_t n = 0;
    if (IsCountModel(Context->ModelCode)) {
        const std::size_t count = std::min<std::size_t>(Length, ReadyCount(Context));
        for (; n < count; ++n)
            Buffer[n] = READ_PORT_UCHAR(Port8(p + RegData));
    } else if (IsFlagModel(Context->ModelCode)) {
        for (; n < Length; ++n) {
            RegisterStep step(Context);
            if (ReadyCount(Context) == 0)
                break;
            Buffer[n] = READ_PORT_UCHAR(Port8(p + RegData));
        }
    } else {
        if (Request)
            WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    if (Request)
        WdfRequestCompleteWithInformation(Request, Status, n);
}

void EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length)
{
    DeviceContext *context = DeviceGetContext(WdfIoQueueGetDevice(Queue));
    PVOID buffer;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 0, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }
    ReadFifo(context, Request, status, static_cast<PUCHAR>(buffer), Length);
}

void EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length)
{
    DeviceContext *context = DeviceGetContext(WdfIoQueueGetDevice(Queue));
    const ULONG p = context->PortBase;
    PVOID buffer;
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 0, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }
    const auto *bytes = static_cast<const UCHAR *>(buffer);
    std::size_t n = 0;
    switch (context->ModelCode) {
    case ModelB:
    case ModelC:
    case ModelD: {
        // A count that no write FIFO can hold (0xFFFF from a card that is gone or stopped) leaves no room: the
        // write takes nothing rather than everything.
        const ULONG inFifo = READ_PORT_USHORT(Port16(p + RegWriteCount));
        const ULONG room = inFifo < drevonix::WriteFifoSize ? ULONG(drevonix::WriteFifoSize) - inFifo : 0;
        const std::size_t count = std::min<std::size_t>(Length, room);
        for (; n < count; ++n)
            WRITE_PORT_UCHAR(Port8(p + RegData), bytes[n]);
        break;
    }
    case ModelEFlags:
        for (; n < Length && (READ_PORT_UCHAR(Port8(p + RegHandshake)) & ModelEWriteReady); ++n)
            WRITE_PORT_UCHAR(Port8(p + RegData), bytes[n]);
        break;
    case ModelBFlags:
        for (; n < Length && !(READ_PORT_UCHAR(Port8(p + RegStatus)) & StatusWriteFull); ++n)
            WRITE_PORT_UCHAR(Port8(p + RegData), bytes[n]);
        break;
    case ModelDFlags:
        for (; n < Length; ++n) {
            RegisterStep step(context);
            if (READ_PORT_UCHAR(Port8(p + RegHandshake)) & ModelDWriteFull)
                break;
            WRITE_PORT_UCHAR(Port8(p + RegData), bytes[n]);
        }
        break;
    default:
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    WdfRequestCompleteWithInformation(Request, status, n);
}
