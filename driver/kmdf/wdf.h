#pragma once

// The driver framework: objects (driver, device, queue, request, timer, interrupt), their configuration
// structures and the calls a driver makes on them. Written for this system from what the driver needs; the
// shapes follow the framework the driver is designed for, the behaviour is this layer's own:
//
// - A device with synchronization scope Device has one lock. Its queue callbacks, the deferred routine of an
//   interrupt with automatic serialization, timer callbacks with automatic serialization and the cancel
//   routines of its requests run one at a time under it. The interrupt routine never takes it.
// - Requests: each is completed exactly once. Completing one twice, completing one that is still cancelable
//   (not unmarked, and not handed to its cancel routine), or using a request after its completion stops the
//   process with a message: those are driver faults that must never go unnoticed.
// - Timers are one-shot or periodic; due times are in 100 ns units, negative relative to now, positive absolute
//   (system time since 1601-01-01; 0 and other past values run out at once). A timer that has run out calls its
//   callback even when it is stopped before the callback got the lock.

#include "kernel.h"

#include <cstddef>

#include <memory>

struct WDF_OBJECT_CONTEXT_TYPE_INFO;

namespace kmdf {
class Device;
class DeviceInit;
class ResourceList;

// What every framework object has: a context of the driver's type, and the device whose lock serialises its
// callbacks. The objects themselves are the layer's own.
class Object
{
public:
    virtual ~Object();
    void setContext(const WDF_OBJECT_CONTEXT_TYPE_INFO *type);
    void *context(const WDF_OBJECT_CONTEXT_TYPE_INFO *type);
    virtual Device *syncDevice() { return nullptr; }

protected:
    Object() = default;

private:
    const WDF_OBJECT_CONTEXT_TYPE_INFO *contextType = nullptr;
    std::unique_ptr<std::max_align_t[]> contextMemory;
};

// The handles a driver holds; each names one of the layer's objects.
class DriverHandle : public Object {};
class DeviceHandle : public Object {};
class QueueHandle : public Object {};
class TimerHandle : public Object {};
class InterruptHandle : public Object {};
} // namespace kmdf

using WDFOBJECT = kmdf::Object *;
using WDFDRIVER = kmdf::DriverHandle *;
using WDFDEVICE = kmdf::DeviceHandle *;
using WDFQUEUE = kmdf::QueueHandle *;
using WDFTIMER = kmdf::TimerHandle *;
using WDFINTERRUPT = kmdf::InterruptHandle *;
using WDFCMRESLIST = kmdf::ResourceList *;
using PWDFDEVICE_INIT = kmdf::DeviceInit *;
// A request handle names one request until it completes and is never reused.
using WDFREQUEST = struct WDFREQUEST__ *;

enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };
enum WDF_EXECUTION_LEVEL { WdfExecutionLevelInvalid = 0, WdfExecutionLevelInheritFromParent, WdfExecutionLevelPassive,
                           WdfExecutionLevelDispatch };
enum WDF_SYNCHRONIZATION_SCOPE { WdfSynchronizationScopeInvalid = 0, WdfSynchronizationScopeInheritFromParent,
                                 WdfSynchronizationScopeDevice, WdfSynchronizationScopeQueue,
                                 WdfSynchronizationScopeNone };

// Context types: WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Type, Accessor) gives Accessor(object), the object's
// zero-filled context of that type.
struct WDF_OBJECT_CONTEXT_TYPE_INFO
{
    const char *ContextName;
    std::size_t ContextSize;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO *;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                                         \
    inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {#type, sizeof(type)};                  \
    inline type *accessor(WDFOBJECT handle)                                                                        \
    {                                                                                                              \
        return static_cast<type *>(WdfObjectGetTypedContextWorker(handle, &WDF_##type##_TYPE_INFO));               \
    }

struct WDF_OBJECT_ATTRIBUTES
{
    ULONG Size;
    void (*EvtCleanupCallback)(WDFOBJECT Object);
    void (*EvtDestroyCallback)(WDFOBJECT Object);
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    std::size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES *;

inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    *Attributes = WDF_OBJECT_ATTRIBUTES{};
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type)                                                  \
    do {                                                                                                           \
        WDF_OBJECT_ATTRIBUTES_INIT(attributes);                                                                    \
        (attributes)->ContextTypeInfo = &WDF_##type##_TYPE_INFO;                                                   \
    } while (0)

inline constexpr PWDF_OBJECT_ATTRIBUTES WDF_NO_OBJECT_ATTRIBUTES = nullptr;
#define WDF_NO_HANDLE nullptr

// Locks the object's synchronization lock (a device with scope Device); for code outside the callbacks.
void WdfObjectAcquireLock(WDFOBJECT Object);
void WdfObjectReleaseLock(WDFOBJECT Object);

// Driver.
using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
using PFN_WDF_DRIVER_DEVICE_ADD = EVT_WDF_DRIVER_DEVICE_ADD *;
using EVT_WDF_DRIVER_UNLOAD = void(WDFDRIVER Driver);
using PFN_WDF_DRIVER_UNLOAD = EVT_WDF_DRIVER_UNLOAD *;

struct WDF_DRIVER_CONFIG
{
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG *;

inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    *Config = WDF_DRIVER_CONFIG{};
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER *Driver);

// Device.
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = EVT_WDF_DEVICE_PREPARE_HARDWARE *;
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = EVT_WDF_DEVICE_RELEASE_HARDWARE *;

struct WDF_PNPPOWER_EVENT_CALLBACKS
{
    ULONG Size;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS *;

inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
// Creates the device from DeviceInit, which is used up (set to null) on success.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE *Device);
// A name for programs; STATUS_OBJECT_NAME_COLLISION when the name exists. Removed with the device.
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);

// Queues and requests.
enum WDF_IO_QUEUE_DISPATCH_TYPE { WdfIoQueueDispatchInvalid = 0, WdfIoQueueDispatchSequential,
                                  WdfIoQueueDispatchParallel, WdfIoQueueDispatchManual };

using EVT_WDF_IO_QUEUE_IO_READ = void(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length);
using PFN_WDF_IO_QUEUE_IO_READ = EVT_WDF_IO_QUEUE_IO_READ *;
using EVT_WDF_IO_QUEUE_IO_WRITE = void(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length);
using PFN_WDF_IO_QUEUE_IO_WRITE = EVT_WDF_IO_QUEUE_IO_WRITE *;
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE Queue, WDFREQUEST Request, std::size_t OutputBufferLength,
                                                std::size_t InputBufferLength, ULONG IoControlCode);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL *;
using EVT_WDF_REQUEST_CANCEL = void(WDFREQUEST Request);
using PFN_WDF_REQUEST_CANCEL = EVT_WDF_REQUEST_CANCEL *;

struct WDF_IO_QUEUE_CONFIG
{
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    struct
    {
        struct
        {
            ULONG NumberOfPresentedRequests; // (ULONG)-1: no limit
        } Parallel;
    } Settings;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG *;

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE DispatchType)
{
    *Config = WDF_IO_QUEUE_CONFIG{};
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->DispatchType = DispatchType;
    Config->PowerManaged = WdfUseDefault;
    Config->DefaultQueue = TRUE;
    Config->Settings.Parallel.NumberOfPresentedRequests = ULONG(-1);
}

// Only the device's default queue with parallel dispatch and no limit on presented requests is offered.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE *Queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request);

// The request's buffers; STATUS_BUFFER_TOO_SMALL when there is none or it is shorter than the minimum,
// STATUS_INVALID_DEVICE_REQUEST when the request kind has no such buffer (a read's input, a write's output).
// A device control's input and output share one buffer, as buffered transfers do: read the input first.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID *Buffer,
                                       std::size_t *Length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, std::size_t MinimumRequiredSize, PVOID *Buffer,
                                        std::size_t *Length);
// STATUS_CANCELLED when the request's cancellation was asked for already (it is then not cancelable).
NTSTATUS WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// STATUS_CANCELLED when its cancel routine has been or will be called: it then owns the completion.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request);
void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);

// Timers.
using EVT_WDF_TIMER = void(WDFTIMER Timer);
using PFN_WDF_TIMER = EVT_WDF_TIMER *;

struct WDF_TIMER_CONFIG
{
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
};
using PWDF_TIMER_CONFIG = WDF_TIMER_CONFIG *;

inline void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc)
{
    *Config = WDF_TIMER_CONFIG{};
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->AutomaticSerialization = TRUE;
}

// The parent (Attributes->ParentObject) must be a device.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer);
// TRUE when the timer was waiting to run out already (its old due time is replaced).
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
// TRUE when the timer was waiting and now will not run out; with Wait, also waits for a callback under way
// (never from a callback or under the device's lock).
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);

// Interrupts.
using EVT_WDF_INTERRUPT_ISR = BOOLEAN(WDFINTERRUPT Interrupt, ULONG MessageID);
using PFN_WDF_INTERRUPT_ISR = EVT_WDF_INTERRUPT_ISR *;
using EVT_WDF_INTERRUPT_DPC = void(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
using PFN_WDF_INTERRUPT_DPC = EVT_WDF_INTERRUPT_DPC *;
using EVT_WDF_INTERRUPT_ENABLE = NTSTATUS(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
using PFN_WDF_INTERRUPT_ENABLE = EVT_WDF_INTERRUPT_ENABLE *;
using EVT_WDF_INTERRUPT_DISABLE = NTSTATUS(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
using PFN_WDF_INTERRUPT_DISABLE = EVT_WDF_INTERRUPT_DISABLE *;

struct WDF_INTERRUPT_CONFIG
{
    ULONG Size;
    void *SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
    PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
};
using PWDF_INTERRUPT_CONFIG = WDF_INTERRUPT_CONFIG *;

inline void WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG Config, PFN_WDF_INTERRUPT_ISR EvtInterruptIsr,
                                      PFN_WDF_INTERRUPT_DPC EvtInterruptDpc)
{
    *Config = WDF_INTERRUPT_CONFIG{};
    Config->Size = sizeof(WDF_INTERRUPT_CONFIG);
    Config->ShareVector = WdfUseDefault;
    Config->EvtInterruptIsr = EvtInterruptIsr;
    Config->EvtInterruptDpc = EvtInterruptDpc;
}

// The interrupt is connected to the device's first interrupt resource when the device starts; the enable
// callback runs after that, the disable callback before it is disconnected, both under the interrupt's lock,
// which the interrupt routine holds too.
NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT *Interrupt);
// Asks for one run of the deferred routine; FALSE when one is asked for already and has not started.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt);
// Holds the interrupt's lock, so that the interrupt routine (and the enable and disable callbacks) cannot run
// until it is released: for the register accesses of other callbacks that must not be split by the routine.
// Not recursive; keep it for a few register accesses, never across a wait or a completion.
void WdfInterruptAcquireLock(WDFINTERRUPT Interrupt);
void WdfInterruptReleaseLock(WDFINTERRUPT Interrupt);
