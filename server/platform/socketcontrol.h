#pragma once

// Keep-alive values and acknowledgement frequency of a connected TCP socket, in the shape the link code calls
// them: one control call taking a control code and an input record, answering 0 or SOCKET_ERROR, and the
// error number of the calling thread's last failed call. Linux socket options do the work; error numbers are
// errno values.

#include <cstdint>
#include <optional>

namespace platform {

// A socket descriptor as the sockets hand it out (QAbstractSocket::socketDescriptor on this platform).
using SOCKET = std::intptr_t;

constexpr int SOCKET_ERROR = -1;

// Control codes understood by WSAIoctl. The values are this layer's own.
constexpr std::uint32_t SIO_KEEPALIVE_VALS = 0x4B410001;        // input: tcp_keepalive
constexpr std::uint32_t SIO_TCP_SET_ACK_FREQUENCY = 0x4B410002; // input: one 32-bit value

// Input record of SIO_KEEPALIVE_VALS; times in milliseconds.
struct tcp_keepalive
{
    std::uint32_t onoff;             // non-zero: keep-alive probes on
    std::uint32_t keepalivetime;     // idle time before the first probe
    std::uint32_t keepaliveinterval; // time between unanswered probes
};
static_assert(sizeof(tcp_keepalive) == 12, "the keep-alive record is three 32-bit values");

// Number of unanswered probes after which a connection counts as lost.
constexpr int KeepAliveProbeCount = 10;

// Applies a control code to a socket. No output is produced (*bytesReturned becomes 0); overlapped operation is
// not supported, so overlapped and completionRoutine must be null. Returns 0, or SOCKET_ERROR with the error
// number kept for WSAGetLastError.
//
// SIO_KEEPALIVE_VALS: keep-alive on or off, the idle time and the probe interval, each rounded up to whole
// seconds (at least 1, at most what the system accepts); the times are applied also when keep-alive is off.
// While keep-alive is on, a connection whose peer stops acknowledging anything (sent data or probes) for the
// idle time plus KeepAliveProbeCount intervals counts as lost, also while data wait to be acknowledged.
// SIO_TCP_SET_ACK_FREQUENCY: 1 acknowledges every segment at once; 2 to 255 leave acknowledgements delayed.
int WSAIoctl(SOCKET socket, std::uint32_t controlCode, const void *inBuffer, std::uint32_t inSize, void *outBuffer,
             std::uint32_t outSize, std::uint32_t *bytesReturned, void *overlapped, void *completionRoutine);

// The error number of the calling thread's last failed WSAIoctl.
int WSAGetLastError();

// The keep-alive values and acknowledgement mode a socket has now, as the system reports them; for tests and
// diagnostics.
struct AppliedKeepAlive
{
    bool enabled = false;
    int idleSeconds = 0;
    int intervalSeconds = 0;
    int probeCount = 0;
    unsigned userTimeoutMs = 0; // 0: the system's own retransmission limit applies
    bool quickAck = false;      // acknowledging at once now (the system may leave this mode on its own later)
};
std::optional<AppliedKeepAlive> appliedKeepAlive(SOCKET socket);

// Hands bytes to a connected stream socket without waiting: the number of bytes the socket took (0 when it takes
// none now), or -1 when the socket failed (the caller's own socket layer then finds out why). Never raises a
// signal for a connection the peer has closed.
long long sendNow(SOCKET socket, const char *data, long long size);

} // namespace platform
