// Driver entry and device add: the device, its name, queue, interrupt and timers, and the card's ids.

#include "driver.h"

namespace {
// "\DosDevices\DREVONIX": 20 units, then two digits fit in a name buffer of 23 units with its zero.
WCHAR DosDeviceName[] = u"\\DosDevices\\DREVONIX";
// The prefix is 20 units plus its terminating zero, so a 23-unit name buffer holds the prefix, at
// most two digits and a zero; for example n = 7 gives \DosDevices\DREVONIX7.
static_assert(sizeof(DosDeviceName) / sizeof(WCHAR) == 21);
constexpr ULONG NameUnits = 23;
constexpr ULONG NumberUnits = 3;
} // namespace

// Only registers EvtDeviceAdd; the driver object's handle is not kept.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

    // Only one handle to the device can be open at a time.
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    // Device-scope synchronization, together with AutomaticSerialization on the interrupt's
    // deferred routine and on the timers, runs the queue callbacks, the deferred routine and the
    // timer callbacks under the device's one lock, so the rings' read sides and the
    // pending-request slots need no lock of their own.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    DeviceContext *context = DeviceGetContext(device);

    // The smallest free number; at 100 the number no longer fits and the add fails.
    UNICODE_STRING prefix = {USHORT(sizeof(DosDeviceName) - sizeof(WCHAR)), USHORT(sizeof(DosDeviceName)),
                             DosDeviceName};
    // Numbers are tried upward from 1; a collision means another card already holds that name, and
    // any other failure ends the add.
    for (ULONG n = 1;; ++n) {
        WCHAR numberBuffer[NumberUnits];
        // The 6-byte number buffer takes "99" plus its terminator, but "100" needs 8 bytes, so the
        // conversion fails there.
        UNICODE_STRING number = {0, sizeof(numberBuffer), numberBuffer};
        status = RtlIntegerToUnicodeString(n, 10, &number);
        if (!NT_SUCCESS(status))
            return status;
        WCHAR nameBuffer[NameUnits];
        UNICODE_STRING name = {0, sizeof(nameBuffer), nameBuffer};
        // The prefix is copied first and the digits are appended to it, both within the 46-byte
        // name buffer.
        RtlCopyUnicodeString(&name, &prefix);
        RtlAppendUnicodeStringToString(&name, &number);
        status = WdfDeviceCreateSymbolicLink(device, &name);
        if (NT_SUCCESS(status))
            break;
        if (status != STATUS_OBJECT_NAME_COLLISION)
            return status;
    }

    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.PowerManaged = WdfUseDefault;
    // With zero-length requests disallowed, the framework completes zero-length reads and writes
    // itself, so EvtIoRead and EvtIoWrite never see a Length of 0.
    queue.AllowZeroLengthRequests = FALSE;
    // Setting ULONG(-1) places no limit on how many requests the parallel queue presents at once.
    queue.Settings.Parallel.NumberOfPresentedRequests = ULONG(-1);
    queue.EvtIoRead = EvtIoRead;
    queue.EvtIoWrite = EvtIoWrite;
    queue.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status))
        return status;

    WDF_INTERRUPT_CONFIG interrupt;
    WDF_INTERRUPT_CONFIG_INIT(&interrupt, EvtInterruptIsr, EvtInterruptDpc);
    interrupt.EvtInterruptEnable = EvtInterruptEnable;
    interrupt.EvtInterruptDisable = EvtInterruptDisable;
    interrupt.FloatingSave = FALSE;
    // The deferred routine runs under the device's synchronization lock, the same lock the queue
    // callbacks use.
    interrupt.AutomaticSerialization = TRUE;
    WDFINTERRUPT interruptObject;
    status = WdfInterruptCreate(device, &interrupt, WDF_NO_OBJECT_ATTRIBUTES, &interruptObject);
    if (!NT_SUCCESS(status))
        return status;
    // Kept for the read and write loops, which take this interrupt's lock around status reads.
    context->Interrupt = interruptObject;

    struct
    {
        PFN_WDF_TIMER callback;
        WDFTIMER *timer;
    } timers[] = {{EvtTimerRecordWait, &context->RecordTimer},
                  {EvtTimerInterruptWait, &context->InterruptTimer},
                  {EvtTimerStatusWait, &context->StatusTimer}};
    for (auto &t : timers) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, t.callback);
        // A period of 0 makes each timer one-shot, so every wait has to start its own timer.
        config.Period = 0;
        config.AutomaticSerialization = TRUE;
        config.TolerableDelay = 0;
        WDF_OBJECT_ATTRIBUTES timerAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&timerAttributes);
        // Parented to the device, so the timers go when the device is deleted.
        timerAttributes.ParentObject = device;
        status = WdfTimerCreate(&config, &timerAttributes, t.timer);
        if (!NT_SUCCESS(status))
            return status;
    }

    // Every ring starts empty, with its write index equal to its read index.
    context->IsrRingWrite = context->IsrRingRead = 0;
    context->RecordRingWrite = context->RecordRingRead = 0;
    context->InterruptRingWrite = context->InterruptRingRead = 0;
    context->StatusRingWrite = context->StatusRingRead = 0;

    // About 122 microseconds of counter ticks.
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    // A shift of 13 divides by 8192, and 1/8192 s is about 122 µs; a 10,000,000 Hz counter, for
    // example, gives 1220 ticks.
    context->HandshakeDelayTicks = ULONG(frequency.QuadPart) >> 13;

    // Unreadable ids stay 0: no card model has that id, and the device serves no model's requests.
    ReadPciSubsystemIds(WdfDeviceWdmGetDeviceObject(device), context);
    return STATUS_SUCCESS;
}

NTSTATUS ReadPciSubsystemIds(PDEVICE_OBJECT DeviceObject, DeviceContext *Ids)
{
    // Zeroed first, so every failure path leaves both ids at 0.
    Ids->SubsystemVendorId = 0;
    Ids->SubsystemId = 0;
    BUS_INTERFACE_STANDARD bus;
    NTSTATUS status = QueryBusInterface(DeviceObject, &bus);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR header[ConfigSpaceSize];
    // The whole header is read from offset 0, and a short read counts as a failure.
    if (bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, ConfigSpaceSize) != ConfigSpaceSize) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        // Each id is assembled from two configuration bytes, the low byte first.
        Ids->SubsystemVendorId = USHORT(header[ConfigSubsystemVendorId] | header[ConfigSubsystemVendorId + 1] << 8);
        Ids->SubsystemId = USHORT(header[ConfigSubsystemId] | header[ConfigSubsystemId + 1] << 8);
    }
    // The interface obtained by the query is released on both the success and the failure path.
    bus.InterfaceDereference(bus.Context);
    return status;
}

NTSTATUS QueryBusInterface(PDEVICE_OBJECT DeviceObject, BUS_INTERFACE_STANDARD *Interface)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The query goes to the top of the device stack, so every driver in the stack can answer it.
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(DeviceObject);
    IO_STATUS_BLOCK ioStatus;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &event, &ioStatus);
    if (!irp) {
        ObfDereferenceObject(target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    stack->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
    stack->Parameters.QueryInterface.Version = 1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Interface);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // A PnP IRP must start as STATUS_NOT_SUPPORTED, so that if no driver handles the query, that
    // status comes back.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = IofCallDriver(target, irp);
    // Only a pending IRP needs the wait; otherwise the call's own status is the result.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    // Drops the reference taken by IoGetAttachedDeviceReference.
    ObfDereferenceObject(target);
    return status;
}
