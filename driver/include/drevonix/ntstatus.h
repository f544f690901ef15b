#pragma once

// Completion statuses of the card devices, as the driver reports them and the device host carries them to its
// clients. Values are those of the driver's home platform; the names keep its spelling.

#include <cstdint>

using NTSTATUS = std::int32_t;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NTSTATUS(0x80000005u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NTSTATUS(0xC0000001u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NTSTATUS(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NTSTATUS(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NTSTATUS(0xC000000Eu);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NTSTATUS(0xC0000010u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NTSTATUS(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NTSTATUS(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NTSTATUS(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NTSTATUS(0xC0000035u);
constexpr NTSTATUS STATUS_REVISION_MISMATCH = NTSTATUS(0xC0000059u);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NTSTATUS(0xC000009Au);
constexpr NTSTATUS STATUS_IO_TIMEOUT = NTSTATUS(0xC00000B5u);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NTSTATUS(0xC00000BBu);
constexpr NTSTATUS STATUS_CANCELLED = NTSTATUS(0xC0000120u);
constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = NTSTATUS(0xC0000182u);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NTSTATUS(0xC0000184u);

// Success and informational statuses; warnings (0x8...) and errors (0xC...) are not.
constexpr bool NT_SUCCESS(NTSTATUS status)
{
    return status >= 0;
}

// Errors only: a request that ends with one hands no output back to its caller.
constexpr bool NT_ERROR(NTSTATUS status)
{
    return (std::uint32_t(status) >> 30) == 3;
}
