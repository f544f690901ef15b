#pragma once

// A property that a fuzz target checks: a violation stops the run like a crash, so libFuzzer keeps the input.
//
// Blocking calls of a target: libFuzzer's time-out alarm has a handler without SA_RESTART (as any signal of the
// process may), so a call that it meets in any thread fails with EINTR, and a poll() ends early whatever the
// flags. The helpers below make such a call again; a wait goes on against its own deadline and still reports
// that nothing came when the deadline passes.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                        \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            std::fprintf(stderr, "property violated: %s (%s:%d)\n", #condition, __FILE__, __LINE__);                 \
            std::abort();                                                                                            \
        }                                                                                                            \
    } while (false)

namespace fuzzcheck {

// Makes a system call again for as long as a signal cuts it short; its result otherwise.
template <typename Call>
auto uninterrupted(Call call)
{
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Waits until the descriptor has one of the events or the deadline passes: the events it has (revents), or 0
// when the deadline came first.
inline short pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (n > 0)
            return p.revents;
        if (n == 0 && left.count() <= 0)
            return 0;
        FUZZ_CHECK(n == 0 || errno == EINTR);
    }
}

// Sends all the bytes on a blocking socket, however often a signal cuts the sending short: false when the peer
// takes no more.
inline bool sendAll(int fd, const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = uninterrupted([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
        if (n <= 0)
            return false;
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace fuzzcheck
