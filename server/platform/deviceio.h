#pragma once

// Device I/O on the PCI card devices, in the shape the link code calls it: handles, overlapped reads, writes and
// device controls that complete at once or later through their overlapped block and its event, cancellation,
// and the question whether a DOS device name exists. The cards' devices are served by drevonix-host, each as a
// Unix socket in the device directory (DREVONIX_DEVICE_DIR, default /run/drevonix; protocol:
// drevonix/hostprotocol.h); one open handle is one connection to such a socket.
//
// Names and paths: a device is opened by the path "\\.\" followed by its DOS name ("\\.\DREVONIX1"). DOS names
// are not case-sensitive: a name is looked up in upper case. A name that could leave the device directory (a
// separator, "." or "..", a control or non-ASCII character) names no device: ERROR_INVALID_NAME.
//
// Error numbers, as GetLastError reports them:
//   ERROR_FILE_NOT_FOUND (2)      no device of that name (also a card removed since the handle was opened)
//   ERROR_ACCESS_DENIED (5)       the device is open already (it is exclusive), or the handle lacks the access
//   ERROR_INVALID_HANDLE (6)      not an open handle of this kind
//   ERROR_IO_PENDING (997)        an overlapped call was issued and completes later
//   ERROR_IO_INCOMPLETE (996)     GetOverlappedResult without waiting on a call that is still pending
//   ERROR_OPERATION_ABORTED (995) a call that was cancelled, or whose handle was closed
//   ERROR_SEM_TIMEOUT (121)       a device wait's time-out ran out; or opening: the device host took no
//                                 connection within a bound (it has stopped accepting)
//   ERROR_DEVICE_NOT_CONNECTED (1167)  the connection to drevonix-host broke
// and the others below for the remaining completion statuses of the device.
//
// Completion: a call that went to the device is reported pending (FALSE, ERROR_IO_PENDING) unless its completion
// has already come back when the call returns, in which case it returns as completed: TRUE with the count, or
// FALSE with the error. Either way the overlapped block's Internal holds the status (STATUS_PENDING while
// pending), InternalHigh the count, and its event, when it has one, is reset when the call is issued and set
// when it completes. Closing a handle cancels its pending calls and returns only once every one of them has
// completed, so no overlapped block is touched after CloseHandle returned.

#include <cstdint>

namespace platform {

using BOOL = int;
using DWORD = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using HANDLE = void *;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR *;
using LPWSTR = WCHAR *;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t(0));

// CreateFileW.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Error numbers.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_STATE = 5023;

// WaitForSingleObject.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// The overlapped block of one call: Internal is the completion status, InternalHigh the count of bytes moved;
// Offset and OffsetHigh are not used by the card devices.
struct OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

// Security attributes are not supported: pass null.
struct SECURITY_ATTRIBUTES;

// Opens a card device: path "\\.\NAME", disposition OPEN_EXISTING, share mode 0 (the devices are exclusive
// anyway), no template. With FILE_FLAG_OVERLAPPED every call on the handle needs an overlapped block; without it
// every call waits for its completion. INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES *securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reads what the card's read FIFO holds, at most bytesToRead (never waits for bytes that are not there).
BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, OVERLAPPED *overlapped);
// Writes into the card's write FIFO; the count says how many bytes it took.
BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten, OVERLAPPED *overlapped);
// One device-control request (drevonix/device.h).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void *inBuffer, DWORD inBufferSize, void *outBuffer,
                     DWORD outBufferSize, DWORD *bytesReturned, OVERLAPPED *overlapped);
// The outcome of an overlapped call; with wait TRUE it waits, without limit, until the call has completed.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *overlapped, DWORD *bytesTransferred, BOOL wait);
// Cancels the handle's pending call with this overlapped block, or every pending call when it is null; the
// calls complete with ERROR_OPERATION_ABORTED unless they completed first. FALSE with ERROR_NOT_FOUND when none
// was pending.
BOOL CancelIoEx(HANDLE file, OVERLAPPED *overlapped);

// Events: unnamed only (name must be null). Null on failure.
HANDLE CreateEventW(SECURITY_ATTRIBUTES *eventAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Waits for an event; a handle of another kind gives WAIT_FAILED with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Closes an event or a device handle.
BOOL CloseHandle(HANDLE object);

// The calling thread's error number of its last failed call; calls that succeed leave it as it was.
DWORD GetLastError();
void SetLastError(DWORD error);

// Whether a DOS device of this name (without "\\.\") exists: the number of characters stored in targetPath (the
// device's name in the device host's namespace, "\Device\NAME", then two terminating zeros), or 0 with
// ERROR_FILE_NOT_FOUND when there is none, ERROR_INSUFFICIENT_BUFFER when the target does not fit, and
// ERROR_INVALID_PARAMETER for a null name (listing every device is not supported).
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max);

// How many calls of each kind this process has issued to the card devices; for tests and benchmarks.
struct DeviceIoCounts
{
    std::uint64_t opens = 0;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t controls = 0;
    std::uint64_t cancels = 0;
};
DeviceIoCounts deviceIoCounts();
// The calls that the calling thread has issued itself (a link's own, beside those of a card's listening thread).
DeviceIoCounts threadDeviceIoCounts();

} // namespace platform
