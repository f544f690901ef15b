// Hardware preparation and release: the card's ports, bridge register and record window, and ModelCode.

#include "driver.h"

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST ResourcesTranslated)
{
    DeviceContext *context = DeviceGetContext(Device);
    // ModelCode starts as the subsystem id, and FlagRegisterVariant may be OR-ed into it below.
    context->ModelCode = context->SubsystemId;
    for (ULONG i = 0; i < WdfCmResourceListGetCount(ResourcesTranslated); ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(ResourcesTranslated, i);
        if (!descriptor)
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        switch (descriptor->Type) {
        case CmResourceTypePort:
            // A port range of the bridge's length carries the interrupt control register at
            // BridgeIntcsr; any other port range becomes PortBase, with the last one found taking
            // effect.
            if (descriptor->u.Port.Length == BridgeRangeLength)
                context->InterruptControlPort = ULONG(descriptor->u.Port.Start.QuadPart) + BridgeIntcsr;
            else
                context->PortBase = ULONG(descriptor->u.Port.Start.QuadPart);
            break;
        case CmResourceTypeMemory: {
            const ULONG length = descriptor->u.Memory.Length;
            // A memory range of any other size fails the preparation.
            if (length != LargeWindow && length != SmallWindow)
                return STATUS_REVISION_MISMATCH;
            auto mapping = static_cast<PUCHAR>(MmMapIoSpace(descriptor->u.Memory.Start, length, MmNonCached));
            if (!mapping)
                return STATUS_INSUFFICIENT_RESOURCES;
            if (length == SmallWindow)
                context->ModelCode |= FlagRegisterVariant;
            // A later memory range replaces the earlier mapping, and the earlier one is unmapped
            // first.
            if (context->RecordWindow)
                MmUnmapIoSpace(context->RecordWindow, context->RecordWindowLength);
            context->RecordWindow = mapping;
            context->RecordWindowLength = length;
            context->RecordLength = length;
            break;
        }
        default:
            break; // the interrupt is the framework's to connect
        }
    }
    // CardModelB and CardModelD without a large window, including having no window at all
    // (RecordLength 0), get the flag variant. CardModelC keeps whatever the window set. Every
    // unlisted id gets the flag bit, so CardModelE becomes ModelEFlags.
    switch (context->SubsystemId) {
    case CardModelA:
        return STATUS_NOT_SUPPORTED;
    case CardModelB:
    case CardModelD:
        if (context->RecordLength != LargeWindow)
            context->ModelCode |= FlagRegisterVariant;
        break;
    case CardModelC:
        break;
    default:
        context->ModelCode |= FlagRegisterVariant;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST)
{
    DeviceContext *context = DeviceGetContext(Device);
    // All three fields are reset, so a later preparation starts with no window and never unmaps a
    // stale mapping.
    if (context->RecordWindow)
        MmUnmapIoSpace(context->RecordWindow, context->RecordWindowLength);
    context->RecordWindow = nullptr;
    context->RecordWindowLength = 0;
    context->RecordLength = 0;
    return STATUS_SUCCESS;
}
