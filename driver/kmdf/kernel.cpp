// Kernel and HAL services: strings, port and register access routed to the cards on the bus, device memory
// mappings, the performance counter, events, and the device-stack calls.

#include "kernel.h"

#include "objects.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// Builds the digits least significant first in a local array, then writes them into Buffer in
// reverse order. For 255 in base 16: 255 % 16 = 15 gives 'F', 255 / 16 = 15 gives another 'F', and
// the next quotient of 0 ends the loop. "FF" and its zero need a MaximumLength of at least 6
// bytes, and Length becomes 4.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    WCHAR digits[33];
    int n = 0;
    // A do-while loop, so a Value of 0 still produces the single digit "0"; base 2 gives at most
    // 32 digits, which always fit in the array.
    do {
        const ULONG d = Value % Base;
        digits[n++] = WCHAR(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    // The digits and a terminating zero must fit.
    if (std::size_t(n + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i)
        String->Buffer[i] = digits[n - 1 - i];
    String->Buffer[n] = 0;
    String->Length = USHORT(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (!Source) {
        Destination->Length = 0;
        return;
    }
    // Lengths are in bytes, and the copy is cut off at MaximumLength. The zero is written only
    // when one more WCHAR fits after the copied bytes, so a destination filled to MaximumLength is
    // left without a terminating zero.
    const USHORT n = std::min(Source->Length, Destination->MaximumLength);
    std::memmove(Destination->Buffer, Source->Buffer, n);
    Destination->Length = n;
    if (n + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    // The sum is taken in size_t, so two USHORT lengths cannot wrap before the check. Example: a
    // Length of 6 plus 4 gives 10, which fits a MaximumLength of 12, and the zero goes at index 5
    // because 10 + 2 <= 12.
    const std::size_t total = std::size_t(Destination->Length) + Source->Length;
    if (total > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<std::uint8_t *>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length = USHORT(total);
    if (total + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[total / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

namespace {

using kmdf::Machine;

// The port range that decodes `width` bytes at `port`, and the offset into it; null when no card decodes them.
kmdf::PortRange *decodingRange(Machine &m, std::uintptr_t port, unsigned width, std::uint32_t &offset)
{
    // The windows are searched under busLock, and the first window that holds all width bytes
    // wins. For a window at 0xC000 of length 8, port 0xC006 with width 2 decodes at offset 6,
    // while width 4 would end at 0xC00A, past 0xC008, and is not decoded.
    std::lock_guard guard(m.busLock);
    for (const auto &w : m.ports) {
        if (port >= w.base && port + width <= std::uintptr_t(w.base) + w.length) {
            offset = std::uint32_t(port - w.base);
            return w.range;
        }
    }
    return nullptr;
}

std::uint32_t portIn(std::uintptr_t port, unsigned width)
{
    Machine &m = Machine::get();
    std::uint32_t offset = 0;
    // The card's in handler is called after busLock is released, through the range pointer found
    // while the lock was held.
    kmdf::PortRange *range = decodingRange(m, port, width, offset);
    if (!range) {
        ++m.stray;
        // Undecoded reads are counted in stray and return all ones for their width: 0xFF, 0xFFFF
        // or 0xFFFFFFFF. Width 4 is given directly because shifting a 32-bit 1 left by 32 places
        // is undefined in C++.
        return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    return range->in(offset, width);
}

void portOut(std::uintptr_t port, unsigned width, std::uint32_t value)
{
    Machine &m = Machine::get();
    std::uint32_t offset = 0;
    kmdf::PortRange *range = decodingRange(m, port, width, offset);
    if (!range) {
        ++m.stray;
        return;
    }
    range->out(offset, width, value);
}

} // namespace

UCHAR READ_PORT_UCHAR(PUCHAR Port)
{
    return UCHAR(portIn(reinterpret_cast<std::uintptr_t>(Port), 1));
}
USHORT READ_PORT_USHORT(PUSHORT Port)
{
    return USHORT(portIn(reinterpret_cast<std::uintptr_t>(Port), 2));
}
ULONG READ_PORT_ULONG(PULONG Port)
{
    return portIn(reinterpret_cast<std::uintptr_t>(Port), 4);
}
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value)
{
    portOut(reinterpret_cast<std::uintptr_t>(Port), 1, Value);
}
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value)
{
    portOut(reinterpret_cast<std::uintptr_t>(Port), 2, Value);
}
void WRITE_PORT_ULONG(PULONG Port, ULONG Value)
{
    portOut(reinterpret_cast<std::uintptr_t>(Port), 4, Value);
}

void READ_REGISTER_BUFFER_UCHAR(PUCHAR Register, PUCHAR Buffer, ULONG Count)
{
    Machine &m = Machine::get();
    kmdf::MemoryRange *range = nullptr;
    std::uint32_t offset = 0;
    {
        std::lock_guard guard(m.busLock);
        // mappings is ordered by start pointer. upper_bound finds the first mapping that starts
        // after Register, so the one just before it is the only mapping that can contain Register.
        // All Count bytes must lie inside it: with a mapping of length 0x100, a read at 0xF0 into
        // it with Count 0x20 ends at 0x110 and stops the process.
        auto it = m.mappings.upper_bound(Register);
        if (it != m.mappings.begin()) {
            --it;
            const std::size_t into = std::size_t(Register - it->first);
            if (into + Count <= it->second.length) {
                range = it->second.range;
                offset = it->second.offset + std::uint32_t(into);
            }
        }
    }
    if (!range)
        kmdf::fatal("register read outside every mapping of device memory");
    range->read(offset, Buffer, Count);
}

// Finds the memory window that holds every requested byte and returns a pointer into that range's
// backing at the same offset. Zero bytes, or an address no window decodes, gives null. The
// recorded mapping lets register reads turn the pointer back into a range offset, and lets
// unmapping and card removal check it.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE)
{
    Machine &m = Machine::get();
    const auto address = std::uint64_t(PhysicalAddress.QuadPart);
    std::lock_guard guard(m.busLock);
    for (const auto &w : m.memory) {
        if (NumberOfBytes > 0 && address >= w.base && address + NumberOfBytes <= w.base + w.length) {
            const auto offset = std::uint32_t(address - w.base);
            std::uint8_t *at = w.range->backing() + offset;
            if (m.mappings.count(at))
                return nullptr; // one mapping of a place at a time keeps unmapping unambiguous
            m.mappings[at] = {NumberOfBytes, w.range, offset};
            return at;
        }
    }
    return nullptr;
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
    Machine &m = Machine::get();
    std::lock_guard guard(m.busLock);
    auto it = m.mappings.find(static_cast<std::uint8_t *>(BaseAddress));
    // Only the exact pointer returned by MmMapIoSpace, with the same length, undoes a mapping.
    if (it == m.mappings.end() || it->second.length != NumberOfBytes)
        kmdf::fatal("unmapping device memory that is not mapped with that length");
    m.mappings.erase(it);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    Machine &m = Machine::get();
    const ULONGLONG hertz = m.frequency.load();
    // The counter is the time since the machine's epoch, scaled by the frequency read at the time
    // of the call. After 1.5 s at the default 10,000,000 Hz: 1,500,000,000 ns × 10^7 / 10^9 =
    // 15,000,000 ticks. The product is taken in 128 bits so it cannot overflow.
    const auto ns = std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(kmdf::Clock::now() - m.epoch).count());
    LARGE_INTEGER counter;
    counter.QuadPart = LONGLONG((unsigned __int128)ns * hertz / 1000000000u);
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = LONGLONG(hertz);
    return counter;
}

void KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard guard(Event->lock);
    Event->type = Type;
    Event->signalled = State != FALSE;
}

LONG KeSetEvent(PKEVENT Event, LONG, BOOLEAN)
{
    std::lock_guard guard(Event->lock);
    // Returns 1 if the event was already signalled and 0 if not. notify_all wakes every waiter;
    // each one rechecks signalled under the lock.
    const LONG previous = Event->signalled ? 1 : 0;
    Event->signalled = true;
    Event->changed.notify_all();
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    auto *event = static_cast<PKEVENT>(Object);
    std::unique_lock guard(event->lock);
    if (Timeout) {
        const LONGLONG due = Timeout->QuadPart;
        // A negative Timeout is a relative wait in 100 ns units, so -10,000,000 waits 1 s. Any
        // other value gives a zero wait, which returns STATUS_TIMEOUT at once unless the event is
        // already signalled.
        const auto wait = std::chrono::nanoseconds(due < 0 ? -due * 100 : 0);
        if (!event->changed.wait_for(guard, wait, [&] { return event->signalled; }))
            return STATUS_TIMEOUT;
    } else {
        event->changed.wait(guard, [&] { return event->signalled; });
    }
    // The waiter that a synchronization event releases also resets it, so other woken waiters find
    // it clear and wait again. A notification event stays signalled.
    if (event->type == SynchronizationEvent)
        event->signalled = false;
    return STATUS_SUCCESS;
}

// The bus's standard interface: a made-up identifier of this layer.
const GUID GUID_BUS_INTERFACE_STANDARD = {0x5d3a1c07, 0x41e2, 0x4b8f, {0x9a, 0x61, 0x2e, 0x74, 0xc0, 0x15, 0x83, 0xd9}};

bool IsEqualGUID(const GUID &a, const GUID &b)
{
    // Compares all bytes of the two structures.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

void ObfDereferenceObject(PVOID Object)
{
    auto *device = static_cast<PDEVICE_OBJECT>(Object);
    // Pairs with IoGetAttachedDeviceReference; retire requires the count to be back at zero.
    if (--device->references < 0)
        kmdf::fatal("device object dereferenced more often than referenced");
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT, PVOID, ULONG, PLARGE_INTEGER, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock)
{
    // Records only the status block, the event and the major function. The caller fills Stack[0]
    // through IoGetNextIrpStackLocation, and IofCallDriver deletes the IRP when it completes it.
    auto *irp = new IRP{};
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Stack[0].MajorFunction = UCHAR(MajorFunction);
    irp->Stack[1].MajorFunction = UCHAR(MajorFunction);
    return irp;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return &Irp->Stack[0];
}
