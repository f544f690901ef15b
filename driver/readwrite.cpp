// Reads from the card's read FIFO and writes into its write FIFO: never waiting, one port access a byte.

#include "driver.h"

#include <algorithm>

ULONG ReadFifoCount(DeviceContext *Context)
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

void ReadFifo(DeviceContext *Context, WDFREQUEST Request, NTSTATUS Status, PUCHAR Buffer, std::size_t Length)
{
    const ULONG p = Context->PortBase;
    std::size_t n = 0;
    if (IsCountModel(Context->ModelCode)) {
        const std::size_t count = std::min<std::size_t>(Length, ReadFifoCount(Context));
        for (; n < count; ++n)
            Buffer[n] = READ_PORT_UCHAR(Port8(p + RegData));
    } else if (IsFlagModel(Context->ModelCode)) {
        for (; n < Length && ReadFifoCount(Context) != 0; ++n)
            Buffer[n] = READ_PORT_UCHAR(Port8(p + RegData));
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
        // Unsigned: a count above 511 leaves room larger than any request rather than a negative one.
        const ULONG room = ULONG(drevonix::WriteFifoSize) - READ_PORT_USHORT(Port16(p + RegWriteCount));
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
        for (; n < Length && !(READ_PORT_UCHAR(Port8(p + RegHandshake)) & ModelDWriteFull); ++n)
            WRITE_PORT_UCHAR(Port8(p + RegData), bytes[n]);
        break;
    default:
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    WdfRequestCompleteWithInformation(Request, status, n);
}
