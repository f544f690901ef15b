#pragma once

// Kernel and HAL services for the driver: the basic types, counted UTF-16 strings, port and register access,
// memory mapping of device ranges, the performance counter, events, and the device-stack calls through which a
// driver asks the bus below it for an interface. Written for this system: the names and shapes are those the
// driver is written against; the behaviour is this layer's own (see platform.h for the side that plays the
// machine).

#include "drevonix/ntstatus.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = std::uint8_t;
using WCHAR = char16_t;
using PVOID = void *;
using PUCHAR = UCHAR *;
using PUSHORT = USHORT *;
using PULONG = ULONG *;
using PWCH = WCHAR *;
using KAFFINITY = ULONG_PTR;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER *;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Counted UTF-16 text; lengths in bytes, Length without a terminating zero.
struct UNICODE_STRING
{
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING *;
using PCUNICODE_STRING = const UNICODE_STRING *;

// Writes value in the base (2, 8, 10 or 16; 0 means 10) with a terminating zero. STATUS_BUFFER_OVERFLOW when the
// digits and the zero do not fit in MaximumLength; STATUS_INVALID_PARAMETER for another base.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Copies as much of Source as Destination can hold (terminated when there is room); a null Source empties it.
void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Appends Source; STATUS_BUFFER_TOO_SMALL (Destination unchanged) when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// Port access: the port number is the pointer's value. Ports that no card decodes read as all ones.
UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
void WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// Register access inside a range mapped with MmMapIoSpace.
void READ_REGISTER_BUFFER_UCHAR(PUCHAR Register, PUCHAR Buffer, ULONG Count);

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Maps a device memory range; null when no card decodes all of it.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
// Unmaps what MmMapIoSpace returned, with the same length.
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// The counter's value; its frequency (ticks per second) into PerformanceFrequency when that is given.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };

struct KEVENT
{
    std::mutex lock;
    std::condition_variable changed;
    EVENT_TYPE type = NotificationEvent;
    bool signalled = false;
};
using PKEVENT = KEVENT *;

void KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PKEVENT Event, LONG Increment, BOOLEAN Wait);
// Waits for an event; with a Timeout (100 ns units, negative relative) STATUS_TIMEOUT when it passes first.
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);

// Device stacks and the requests sent down them.
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT *;

struct GUID
{
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
bool IsEqualGUID(const GUID &a, const GUID &b);
// The bus's standard interface (configuration space access).
extern const GUID GUID_BUS_INTERFACE_STANDARD;

struct INTERFACE
{
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID Context);
    void (*InterfaceDereference)(PVOID Context);
};
using PINTERFACE = INTERFACE *;

constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;

struct BUS_INTERFACE_STANDARD
{
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID Context);
    void (*InterfaceDereference)(PVOID Context);
    BOOLEAN (*TranslateBusAddress)(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length, PULONG AddressSpace,
                                   PHYSICAL_ADDRESS *TranslatedAddress);
    PVOID (*GetDmaAdapter)(PVOID Context, PVOID DeviceDescriptor, PULONG NumberOfMapRegisters);
    ULONG (*SetBusData)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);
    ULONG (*GetBusData)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);
};

struct IO_STATUS_BLOCK
{
    NTSTATUS Status;
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK *;

constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;

struct IO_STACK_LOCATION
{
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    union {
        struct
        {
            const GUID *InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
    } Parameters;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION *;

struct IRP
{
    IO_STATUS_BLOCK IoStatus;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    IO_STACK_LOCATION Stack[2]; // the location below the caller's device, then the caller's own
};
using PIRP = IRP *;

// The top of the device stack that DeviceObject belongs to, with a reference the caller drops.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
void ObfDereferenceObject(PVOID Object);
// A request for the stack of DeviceObject that completes into IoStatusBlock and signals Event; null when it
// cannot be built.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp);
// Sends Irp down; the status it completed with, or STATUS_PENDING when it completes later (the event tells).
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT *;

// Resource descriptors, as the bus assigned them.
enum : UCHAR { CmResourceTypeNull = 0, CmResourceTypePort = 1, CmResourceTypeInterrupt = 2, CmResourceTypeMemory = 3 };

struct CM_PARTIAL_RESOURCE_DESCRIPTOR
{
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct
        {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct
        {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct
        {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
    } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR *;
