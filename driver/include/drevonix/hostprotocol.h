#pragma once

// How drevonix-host serves the card devices, and how a client reaches them. Shared by the host and by every
// client (the server's device I/O); it depends on nothing but the standard library and the device interface.
//
// Device directory: DREVONIX_DEVICE_DIR, or /run/drevonix when that is unset or empty. Each device of the
// driver is a Unix stream socket in it, named as the device (DREVONIX1, DREVONIX2, ...); the socket exists
// exactly while the device does, so "is there a device of this name" is "is there a socket of this name".
//
// One connection is at most one open handle. Every frame, both ways, starts with the same 16 bytes, all
// integers little-endian:
//
//   u32 size    the whole frame in bytes, these 4 included (at least the header, at most MaxFrameSize)
//   u16 kind    Open 1, Close 2, Read 3, Write 4, DeviceControl 5, Cancel 6; a completion has the kind of its
//               request with CompletionBit set
//   u16 flags   0
//   u64 id      chosen by the client; unique among its requests that have not completed yet
//
// A request goes on with
//   u32 code          DeviceControl: the control code; otherwise 0
//   u32 outputLength  Read: the buffer length; DeviceControl: the output buffer length; otherwise 0
//                     (at most MaxBufferLength, or the request completes with STATUS_INVALID_PARAMETER)
//   payload           Write: the bytes to write; DeviceControl: the input buffer; nothing for the other kinds
// and a completion with
//   i32 status        the request's NTSTATUS
//   u32 information   bytes transferred (read, written, or returned in the output buffer)
//   payload           Read and DeviceControl: the first min(information, outputLength) bytes of the output
//                     buffer, unless the status is an error (NT_ERROR), which returns none
//
// Open: opens the device; STATUS_SUCCESS, STATUS_ACCESS_DENIED while another handle is open (the device is
// exclusive), STATUS_INVALID_DEVICE_STATE when this connection has it open already, STATUS_NO_SUCH_DEVICE when
// the card was removed. Read, Write and DeviceControl on a connection without an open handle complete with
// STATUS_INVALID_HANDLE; after the card was removed with STATUS_NO_SUCH_DEVICE.
// Completions come back in any order, each exactly once, as overlapped I/O completes: a wait may stay pending
// while later reads, writes and device controls complete.
// Cancel: asks to cancel the pending request whose id it carries (the id field); it has no completion of its
// own. A request that was cancelled completes with its own completion (STATUS_CANCELLED for a cancelled wait);
// one that had completed already or is unknown is not affected.
// Close: cancels every pending request of the handle; its completion comes after theirs, and then the device
// can be opened again. A client that disconnects has its pending requests cancelled and its handle closed.
// A frame that breaks these rules (size out of range, unknown kind, flags set, a payload where none belongs, an
// id already pending, whatever the kind) ends the connection as a disconnect does: the requests taken up before
// it are cancelled where they still pend, their completions are sent, and then the host ends the connection.
// The host reads a connection's requests only while its answers not yet sent stay below about 1 MiB: a client
// that does not read its completions is not read from until it does.

#include "drevonix/ntstatus.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace drevonix::wire {

inline constexpr char DeviceDirEnv[] = "DREVONIX_DEVICE_DIR";
inline constexpr char DefaultDeviceDir[] = "/run/drevonix";

// The device directory both sides use.
inline std::string deviceDirectory()
{
    const char *dir = std::getenv(DeviceDirEnv);
    return dir && *dir ? std::string(dir) : std::string(DefaultDeviceDir);
}

// The socket of the device of this name ("DREVONIX1").
inline std::string devicePath(const std::string &name)
{
    return deviceDirectory() + "/" + name;
}

enum class Kind : std::uint16_t {
    Open = 1,
    Close = 2,
    Read = 3,
    Write = 4,
    DeviceControl = 5,
    Cancel = 6,
};
inline constexpr std::uint16_t CompletionBit = 0x8000;

inline constexpr std::size_t HeaderSize = 16;
inline constexpr std::size_t RequestHeaderSize = 24;
inline constexpr std::size_t CompletionHeaderSize = 24;
inline constexpr std::size_t MaxBufferLength = 65536;
inline constexpr std::size_t MaxFrameSize = RequestHeaderSize + MaxBufferLength;

struct Request
{
    Kind kind = Kind::Open;
    std::uint64_t id = 0;
    std::uint32_t code = 0;
    std::uint32_t outputLength = 0;
    std::vector<std::uint8_t> payload;
};

struct Completion
{
    Kind kind = Kind::Open;
    std::uint64_t id = 0;
    NTSTATUS status = STATUS_SUCCESS;
    std::uint32_t information = 0;
    std::vector<std::uint8_t> payload;
};

namespace detail {
inline void put16(std::vector<std::uint8_t> &out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
inline void put32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put64(std::vector<std::uint8_t> &out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}
inline std::uint64_t get(const std::uint8_t *p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline std::vector<std::uint8_t> frame(std::uint16_t kind, std::uint64_t id, std::uint32_t a, std::uint32_t b,
                                       const std::vector<std::uint8_t> &payload)
{
    std::vector<std::uint8_t> out;
    out.reserve(RequestHeaderSize + payload.size());
    put32(out, std::uint32_t(RequestHeaderSize + payload.size()));
    put16(out, kind);
    put16(out, 0);
    put64(out, id);
    put32(out, a);
    put32(out, b);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
} // namespace detail

inline std::vector<std::uint8_t> encode(const Request &r)
{
    return detail::frame(std::uint16_t(r.kind), r.id, r.code, r.outputLength, r.payload);
}

inline std::vector<std::uint8_t> encode(const Completion &c)
{
    return detail::frame(std::uint16_t(std::uint16_t(c.kind) | CompletionBit), c.id, std::uint32_t(c.status),
                         c.information, c.payload);
}

// Size of the frame that starts at data (which holds at least 4 bytes), or 0 when that size is out of range.
inline std::size_t frameSize(const std::uint8_t *data)
{
    const std::size_t size = std::size_t(detail::get(data, 4));
    return size < RequestHeaderSize || size > MaxFrameSize ? 0 : size;
}

// One whole request frame (size as frameSize said); nothing when it breaks the rules above.
inline std::optional<Request> decodeRequest(const std::uint8_t *data, std::size_t size)
{
    if (size < RequestHeaderSize || size > MaxFrameSize || detail::get(data, 4) != size)
        return std::nullopt;
    const auto kind = std::uint16_t(detail::get(data + 4, 2));
    if (kind < std::uint16_t(Kind::Open) || kind > std::uint16_t(Kind::Cancel) || detail::get(data + 6, 2) != 0)
        return std::nullopt;
    Request r;
    r.kind = Kind(kind);
    r.id = detail::get(data + 8, 8);
    r.code = std::uint32_t(detail::get(data + 16, 4));
    r.outputLength = std::uint32_t(detail::get(data + 20, 4));
    r.payload.assign(data + RequestHeaderSize, data + size);
    const bool takesPayload = r.kind == Kind::Write || r.kind == Kind::DeviceControl;
    if (!takesPayload && !r.payload.empty())
        return std::nullopt;
    return r;
}

// One whole completion frame; nothing when it is not one.
inline std::optional<Completion> decodeCompletion(const std::uint8_t *data, std::size_t size)
{
    if (size < CompletionHeaderSize || size > MaxFrameSize || detail::get(data, 4) != size)
        return std::nullopt;
    const auto kind = std::uint16_t(detail::get(data + 4, 2));
    const auto bare = std::uint16_t(kind & ~CompletionBit);
    if (!(kind & CompletionBit) || bare < std::uint16_t(Kind::Open) || bare > std::uint16_t(Kind::DeviceControl))
        return std::nullopt;
    Completion c;
    c.kind = Kind(bare);
    c.id = detail::get(data + 8, 8);
    c.status = NTSTATUS(std::uint32_t(detail::get(data + 16, 4)));
    c.information = std::uint32_t(detail::get(data + 20, 4));
    c.payload.assign(data + CompletionHeaderSize, data + size);
    return c;
}

// Collects the bytes of a stream and hands out whole frames.
class FrameReader
{
public:
    void append(const std::uint8_t *data, std::size_t n) { buffer.insert(buffer.end(), data, data + n); }

    // The next whole frame; nothing while it is incomplete. broken() tells a size out of range apart.
    std::optional<std::vector<std::uint8_t>> next()
    {
        if (buffer.size() - start < 4)
            return compact(), std::nullopt;
        const std::size_t size = frameSize(buffer.data() + start);
        if (size == 0) {
            bad = true;
            return std::nullopt;
        }
        if (buffer.size() - start < size)
            return compact(), std::nullopt;
        std::vector<std::uint8_t> frame(buffer.begin() + std::ptrdiff_t(start),
                                        buffer.begin() + std::ptrdiff_t(start + size));
        start += size;
        return frame;
    }

    bool broken() const { return bad; }

private:
    void compact()
    {
        buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(start));
        start = 0;
    }

    std::vector<std::uint8_t> buffer;
    std::size_t start = 0;
    bool bad = false;
};

} // namespace drevonix::wire
