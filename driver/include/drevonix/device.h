#pragma once

// The device interface of the drevonix card driver: what a program that opens a card's device may send and
// what it gets back. Shared by the driver and by every client of its devices; it depends on nothing else.
//
// Each card is one device named DREVONIX followed by a number from 1 to 99 (no leading zeros); a new card takes
// the smallest free number, and a removed card frees its number. The device is exclusive: one open handle at
// a time. Reads and writes never wait: a read returns what the card's read FIFO holds (0 bytes when empty), a
// write returns how many bytes the write FIFO took (0 when full). Zero-length reads and writes complete at once
// with success.
//
// Status bytes: every interrupt of a card delivers at most one. The driver queues each in the status-byte
// queue; every value but ReadInterrupt, MessageInterrupt and DataRecordInterrupt also goes to the
// interrupt-byte queue; on DataRecordInterrupt the driver reads one data record from the card at once, in the
// same step, so a record wait issued after DataRecordInterrupt was seen finds the record queued. Each queue
// holds at most QueueCapacity entries; later ones are dropped until there is room.
//
// Waits (IOCTL_WAIT_STATUS_BYTE, IOCTL_WAIT_INTERRUPT_BYTE), input: a time-out t in ms (int32):
//   the oldest queued byte at once; else STATUS_CANCELLED when a wait of the same kind is pending (that one
//   stays); else STATUS_IO_TIMEOUT when t = 0; else the wait pends until the next byte of its kind, for at most
//   t ms when t > 0 (then STATUS_IO_TIMEOUT), without limit when t < 0. Output: one byte, information 1.
// IOCTL_WAIT_DATA_RECORD, input t: the oldest queued record at once (at most the output length, at most
//   RecordSize bytes); else STATUS_CANCELLED when a record wait is pending; else it pends for t ms when t > 0,
//   and runs out almost at once (STATUS_IO_TIMEOUT) when t <= 0 unless a record comes first. Information: the
//   record's length. Only on card models with data records; elsewhere STATUS_UNSUCCESSFUL.
// IOCTL_SIGNAL_CONTROLLER: no input; writes 0x80 to the controller's signal register (same card models).
// IOCTL_GET_QUEUE_COUNT, input: a QueueCount selector; output: uint16 count, information 2 (0 for an unknown
//   selector).
// IOCTL_FLUSH, input: Flush flags (only the low byte counts), applied in the order of the bits.
//
// Statuses: STATUS_SUCCESS; STATUS_IO_TIMEOUT; STATUS_CANCELLED (a second wait of a kind, or a cancelled wait);
// STATUS_INVALID_DEVICE_REQUEST (unknown control code); STATUS_UNSUCCESSFUL (the card model has no such
// operation); STATUS_BUFFER_TOO_SMALL (input shorter than 4 bytes where one is taken, or output shorter than the
// code's minimum: 1 byte for the byte waits, 2 for the count).

#include "drevonix/ntstatus.h"

#include <cstddef>
#include <cstdint>

namespace drevonix {

// Device names.
inline constexpr char DeviceNamePrefix[] = "DREVONIX";
inline constexpr char16_t DeviceNamePrefixW[] = u"DREVONIX";
inline constexpr char16_t DosDevicesPrefixW[] = u"\\DosDevices\\";
inline constexpr unsigned FirstDeviceNumber = 1;
inline constexpr unsigned LastDeviceNumber = 99;

// Control codes: device type 0x22 (unknown device), buffered transfer, any access, functions 0x800 to 0x805.
constexpr std::uint32_t ControlCode(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                    std::uint32_t access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr std::uint32_t FileDeviceUnknown = 0x22;
inline constexpr std::uint32_t MethodBuffered = 0;
inline constexpr std::uint32_t FileAnyAccess = 0;

inline constexpr std::uint32_t IOCTL_WAIT_DATA_RECORD = ControlCode(FileDeviceUnknown, 0x800, MethodBuffered, FileAnyAccess);
inline constexpr std::uint32_t IOCTL_SIGNAL_CONTROLLER = ControlCode(FileDeviceUnknown, 0x801, MethodBuffered, FileAnyAccess);
inline constexpr std::uint32_t IOCTL_WAIT_INTERRUPT_BYTE = ControlCode(FileDeviceUnknown, 0x802, MethodBuffered, FileAnyAccess);
inline constexpr std::uint32_t IOCTL_GET_QUEUE_COUNT = ControlCode(FileDeviceUnknown, 0x803, MethodBuffered, FileAnyAccess);
inline constexpr std::uint32_t IOCTL_WAIT_STATUS_BYTE = ControlCode(FileDeviceUnknown, 0x804, MethodBuffered, FileAnyAccess);
inline constexpr std::uint32_t IOCTL_FLUSH = ControlCode(FileDeviceUnknown, 0x805, MethodBuffered, FileAnyAccess);
static_assert(IOCTL_WAIT_DATA_RECORD == 0x222000 && IOCTL_FLUSH == 0x222014);

// Status bytes with a fixed role; every other value is the controller's own interrupt status.
inline constexpr std::uint8_t ReadInterrupt = 0xBA;
inline constexpr std::uint8_t MessageInterrupt = 0xBB;
inline constexpr std::uint8_t DataRecordInterrupt = 0xBC;

// Selectors of IOCTL_GET_QUEUE_COUNT.
enum QueueCount : std::int32_t {
    QueueCountReadFifo = 0,       // bytes in the card's read FIFO (1 or 0 on card models without a count)
    QueueCountRecords = 1,        // records queued
    QueueCountInterruptBytes = 2, // interrupt bytes queued
    QueueCountStatusBytes = 3,    // status bytes queued
};

// Flags of IOCTL_FLUSH.
enum Flush : std::int32_t {
    FlushReadFifo = 1,       // reads up to 512 bytes from the card's read FIFO and drops them
    FlushRecords = 2,        // empties the record queue
    FlushInterruptBytes = 4, // empties the interrupt-byte queue
    FlushStatusBytes = 8,    // empties the status-byte queue
};

inline constexpr std::size_t RecordSize = 512;    // one record slot: the most a record wait returns
inline constexpr std::size_t QueueCapacity = 254; // entries each queue holds at most
inline constexpr std::size_t WriteFifoSize = 511; // bytes the card's write FIFO holds at most

} // namespace drevonix
