#pragma once

// The driver's routines: entry and device add, hardware preparation, the interrupt path and the requests.

#include "devicecontext.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);

// Entry and device add (entry.cpp).
NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
NTSTATUS ReadPciSubsystemIds(PDEVICE_OBJECT DeviceObject, DeviceContext *Ids);
NTSTATUS QueryBusInterface(PDEVICE_OBJECT DeviceObject, BUS_INTERFACE_STANDARD *Interface);

// Hardware (hardware.cpp).
NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated);
NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);

// Interrupt path (interrupt.cpp).
BOOLEAN EvtInterruptIsr(WDFINTERRUPT Interrupt, ULONG MessageID);
void EvtInterruptDpc(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
NTSTATUS EvtInterruptEnable(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
NTSTATUS EvtInterruptDisable(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
ULONG ReadDataRecord(DeviceContext *Context, PUCHAR Target, ULONG Capacity);

// Read and write (readwrite.cpp).
void EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length);
void EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, std::size_t Length);
// Bytes ready in the read FIFO; where the interrupt routine shares the flag register, read under the
// interrupt's lock (so never call it with that lock held).
ULONG ReadFifoCount(DeviceContext *Context);
void ReadFifo(DeviceContext *Context, WDFREQUEST Request, NTSTATUS Status, PUCHAR Buffer, std::size_t Length);

// Device control, waits, timers and cancel routines (control.cpp).
void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, std::size_t OutputBufferLength,
                        std::size_t InputBufferLength, ULONG IoControlCode);
void EvtTimerStatusWait(WDFTIMER Timer);
void EvtTimerInterruptWait(WDFTIMER Timer);
void EvtTimerRecordWait(WDFTIMER Timer);
void EvtRequestCancelByteWait(WDFREQUEST Request);
void EvtRequestCancelRecordWait(WDFREQUEST Request);
// Completes a pending byte wait with a byte that arrived (the deferred routine's part); a wait whose
// cancellation has begun leaves the byte queued for the next one.
void CompleteByteWait(const ByteWait &Wait, UCHAR Byte);
