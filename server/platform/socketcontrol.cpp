/*
 * Maps a socket-control call onto Linux socket options. WSAIoctl checks the arguments common to
 * all codes, then dispatches by control code to applyKeepAlive or applyAckFrequency, which turn
 * the input record into setsockopt calls. Every failure goes through fail, which stores the error
 * in a per-thread slot read by WSAGetLastError; success leaves that slot unchanged.
 * appliedKeepAlive reads the same options back, and sendNow is a separate non-blocking send.
 */
#include "socketcontrol.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

namespace {

// Per thread, so failures on other threads never overwrite it. A later success does not reset it.
thread_local int lastErrorNumber = 0;

// The largest idle time and interval (seconds) that the system takes for a TCP socket.
constexpr std::uint32_t MaxKeepAliveSeconds = 32767;

// Returns SOCKET_ERROR so callers can write return fail(e).
int fail(int error)
{
    lastErrorNumber = error;
    return SOCKET_ERROR;
}

// Examples: 1500 ms becomes 2 s, 999 ms becomes 1 s, 0 ms is raised to 1 s, and 40000000 ms (40000
// s) is capped at 32767.
int toSeconds(std::uint32_t ms)
{
    // Rounded up, so a short time never becomes "at once"; the system counts in whole seconds from 1.
    std::uint32_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    if (seconds < 1)
        seconds = 1;
    if (seconds > MaxKeepAliveSeconds)
        seconds = MaxKeepAliveSeconds;
    return int(seconds);
}

bool setInt(int fd, int level, int option, int value)
{
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

int applyKeepAlive(int fd, const tcp_keepalive &values)
{
    // For example, 2000 ms idle and 1000 ms interval give a user timeout of (2 + 10×1)×1000 =
    // 12000 ms. The largest, 32767×11×1000, still fits in 32 bits. Off gives 0, the system's own
    // limit.
    const int idle = toSeconds(values.keepalivetime);
    const int interval = toSeconds(values.keepaliveinterval);
    const bool on = values.onoff != 0;
    // Keep-alive alone never ends a connection whose sent data stay unacknowledged: the system then retries
    // for many minutes. The user time-out bounds that wait by the same measure as the idle probes.
    const unsigned userTimeout = on ? unsigned(idle + KeepAliveProbeCount * interval) * 1000u : 0u;
    // The times are set before SO_KEEPALIVE, so they apply even when keep-alive is off. The first
    // failure stops the chain, and options set before it stay applied.
    if (!setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle) || !setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval)
        || !setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, KeepAliveProbeCount)
        || ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0
        || !setInt(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0))
        return fail(errno);
    return 0;
}

int applyAckFrequency(int fd, std::uint32_t frequency)
{
    // Values outside 1 to 255 are refused before the socket is touched.
    if (frequency == 0 || frequency > 255)
        return fail(EINVAL);
    // Every segment acknowledged at once, or the system's delayed acknowledgements.
    if (!setInt(fd, IPPROTO_TCP, TCP_QUICKACK, frequency == 1 ? 1 : 0))
        return fail(errno);
    return 0;
}

template <typename T>
bool getValue(int fd, int level, int option, T &value)
{
    // The size is passed in and out; its value on return is not checked.
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, option, &value, &size) == 0;
}

} // namespace

int WSAIoctl(SOCKET socket, std::uint32_t controlCode, const void *inBuffer, std::uint32_t inSize, void *,
             std::uint32_t, std::uint32_t *bytesReturned, void *overlapped, void *completionRoutine)
{
    if (bytesReturned)
        *bytesReturned = 0;
    // This check comes before the descriptor check, so a non-null overlapped pointer always gives
    // EOPNOTSUPP.
    if (overlapped || completionRoutine)
        return fail(EOPNOTSUPP);
    // SOCKET is intptr_t. The range check comes before the narrowing to int, so a large value
    // cannot wrap onto another descriptor.
    if (socket < 0 || socket > SOCKET(INT32_MAX))
        return fail(EBADF);
    const int fd = int(socket);

    switch (controlCode) {
    case SIO_KEEPALIVE_VALS: {
        if (!inBuffer || inSize < sizeof(tcp_keepalive))
            return fail(EINVAL);
        tcp_keepalive values;
        // memcpy makes no alignment assumption about inBuffer. Bytes past the record are ignored.
        std::memcpy(&values, inBuffer, sizeof values);
        return applyKeepAlive(fd, values);
    }
    case SIO_TCP_SET_ACK_FREQUENCY: {
        if (!inBuffer || inSize < sizeof(std::uint32_t))
            return fail(EINVAL);
        std::uint32_t frequency;
        std::memcpy(&frequency, inBuffer, sizeof frequency);
        return applyAckFrequency(fd, frequency);
    }
    default:
        return fail(EINVAL);
    }
}

int WSAGetLastError()
{
    return lastErrorNumber;
}

// Any failed read gives nullopt and leaves lastErrorNumber alone.
std::optional<AppliedKeepAlive> appliedKeepAlive(SOCKET socket)
{
    if (socket < 0 || socket > SOCKET(INT32_MAX))
        return std::nullopt;
    const int fd = int(socket);
    AppliedKeepAlive applied;
    int enabled = 0;
    int quickAck = 0;
    if (!getValue(fd, IPPROTO_TCP, TCP_QUICKACK, quickAck) || !getValue(fd, SOL_SOCKET, SO_KEEPALIVE, enabled) || !getValue(fd, IPPROTO_TCP, TCP_KEEPIDLE, applied.idleSeconds)
        || !getValue(fd, IPPROTO_TCP, TCP_KEEPINTVL, applied.intervalSeconds)
        || !getValue(fd, IPPROTO_TCP, TCP_KEEPCNT, applied.probeCount)
        || !getValue(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, applied.userTimeoutMs))
        return std::nullopt;
    applied.enabled = enabled != 0;
    applied.quickAck = quickAck != 0;
    return applied;
}

long long sendNow(SOCKET socket, const char *data, long long size)
{
    ssize_t sent;
    do {
        // An interrupted send is retried. MSG_NOSIGNAL turns a closed peer into -1 instead of
        // SIGPIPE, and EAGAIN reports 0 bytes taken.
        sent = ::send(int(socket), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return sent;
}

} // namespace platform
