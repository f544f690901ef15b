// The keep-alive layer on a real TCP socket of this process: what the system applies for the values the link
// code hands over, and the errors it reports.
#include "socketcontrol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Owns one unconnected IPv4 TCP socket for a test and closes it at scope end; fd is -1 when
// socket() failed, which the tests check before use.
class TcpSocket
{
public:
    TcpSocket() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~TcpSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    const int fd;
};

// Hands the three values to the keep-alive control in the same form as the link code and returns
// its result.
int keepAlive(platform::SOCKET socket, std::uint32_t on, std::uint32_t timeMs, std::uint32_t intervalMs)
{
    const platform::tcp_keepalive values{on, timeMs, intervalMs};
    // Starting at 7 lets the expectation below prove that the call wrote zero into the returned
    // byte count.
    std::uint32_t returned = 7;
    const int result = platform::WSAIoctl(socket, platform::SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                                          &returned, nullptr, nullptr);
    EXPECT_EQ(returned, 0u);
    return result;
}

TEST(KeepAliveLayer, TimesBecomeWholeSecondsRoundedUp)
{
    struct Case
    {
        std::uint32_t timeMs, intervalMs;
        int idle, interval;
    };
    // Milliseconds become whole seconds rounded up, as 1001 ms gives 2 and 2500 gives 3; 0 is
    // raised to 1, and the largest values stop at 32767.
    const Case cases[] = {
        {1000, 100, 1, 1},       // the open's values
        {10000, 1000, 10, 1},    // after a firmware download
        {1001, 999, 2, 1},
        {2500, 250, 3, 1},
        {0, 0, 1, 1},            // at least one second
        {4294967295u, 429496729u, 32767, 32767}, // capped where the system stops taking them
    };
    TcpSocket socket;
    ASSERT_GE(socket.fd, 0);
    // The same socket serves every case, so each case also shows that a later call replaces the
    // values of the one before.
    for (const Case &c : cases) {
        ASSERT_EQ(keepAlive(socket.fd, 1, c.timeMs, c.intervalMs), 0) << c.timeMs << " errno " << platform::WSAGetLastError();
        const auto applied = platform::appliedKeepAlive(socket.fd);
        ASSERT_TRUE(applied.has_value());
        EXPECT_TRUE(applied->enabled);
        EXPECT_EQ(applied->idleSeconds, c.idle) << c.timeMs;
        EXPECT_EQ(applied->intervalSeconds, c.interval) << c.intervalMs;
        EXPECT_EQ(applied->probeCount, platform::KeepAliveProbeCount);
        // Unacknowledged data end the connection by the same measure as unanswered probes.
        EXPECT_EQ(applied->userTimeoutMs, unsigned(c.idle + platform::KeepAliveProbeCount * c.interval) * 1000u);
    }
}

TEST(KeepAliveLayer, OffStillTakesTheTimes)
{
    TcpSocket socket;
    ASSERT_EQ(keepAlive(socket.fd, 1, 1000, 100), 0);
    // Switching off with new times still applies idle 10, but the user timeout goes back to 0
    // instead of being derived from the times.
    ASSERT_EQ(keepAlive(socket.fd, 0, 10000, 1000), 0);
    const auto applied = platform::appliedKeepAlive(socket.fd);
    ASSERT_TRUE(applied.has_value());
    EXPECT_FALSE(applied->enabled);
    EXPECT_EQ(applied->idleSeconds, 10);
    EXPECT_EQ(applied->userTimeoutMs, 0u);
}

TEST(KeepAliveLayer, AckFrequency)
{
    TcpSocket socket;
    // Frequency 1, acknowledging every segment, turns quick acknowledgement on; 2 leaves it off.
    for (const std::uint32_t frequency : {1u, 2u}) {
        EXPECT_EQ(platform::WSAIoctl(socket.fd, platform::SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency,
                                     nullptr, 0, nullptr, nullptr, nullptr),
                  0)
            << frequency;
        const auto applied = platform::appliedKeepAlive(socket.fd);
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(applied->quickAck, frequency == 1) << frequency;
    }
}

TEST(KeepAliveLayer, FailuresGiveErrorNumbers)
{
    TcpSocket socket;
    const platform::tcp_keepalive values{1, 1000, 100};
    const std::uint32_t zero = 0;
    const std::uint32_t one = 1;
    int overlapped = 0;
    struct Case
    {
        platform::SOCKET socket;
        std::uint32_t code;
        const void *in;
        std::uint32_t inSize;
        void *overlapped;
        int error;
    };
    // Besides the closed descriptor, the cases give an input shorter than the structure, a null
    // input, an acknowledgement frequency of zero, and an overlapped pointer, each expected to
    // fail with the listed number.
    const Case cases[] = {
        {-1, platform::SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, EBADF}, // a link never connected
        {socket.fd, platform::SIO_KEEPALIVE_VALS, &values, 8, nullptr, EINVAL},
        {socket.fd, platform::SIO_KEEPALIVE_VALS, nullptr, sizeof values, nullptr, EINVAL},
        {socket.fd, platform::SIO_TCP_SET_ACK_FREQUENCY, &zero, sizeof zero, nullptr, EINVAL},
        {socket.fd, 0x12345678, &one, sizeof one, nullptr, EINVAL},
        {socket.fd, platform::SIO_TCP_SET_ACK_FREQUENCY, &one, sizeof one, &overlapped, EOPNOTSUPP},
    };
    for (const Case &c : cases) {
        // Every failure returns SOCKET_ERROR and leaves the number for WSAGetLastError rather than
        // in the return value.
        EXPECT_EQ(platform::WSAIoctl(c.socket, c.code, c.in, c.inSize, nullptr, 0, nullptr, c.overlapped, nullptr),
                  platform::SOCKET_ERROR);
        EXPECT_EQ(platform::WSAGetLastError(), c.error);
    }

    // A descriptor that is no socket at all.
    int pipeEnds[2];
    // A pipe end is a valid descriptor that is not a socket, so the setting gives ENOTSOCK and no
    // applied values can be read back.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(keepAlive(pipeEnds[0], 1, 1000, 100), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), ENOTSOCK);
    EXPECT_FALSE(platform::appliedKeepAlive(pipeEnds[0]).has_value());
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// Sending without waiting on a connected stream socket: what it takes now, nothing once it is full, a failure
// (and no SIGPIPE, which would end the process) once the peer has gone.
TEST(SendNow, TakesWhatFitsThenNothingThenFailsWithoutASignal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_EQ(platform::sendNow(pair[0], "MG 1\r", 5), 5);
    char received[8] = {};
    EXPECT_EQ(::recv(pair[1], received, sizeof received, 0), 5);
    EXPECT_STREQ(received, "MG 1\r");

    const std::string block(1 << 16, 'x');
    long long taken = 0;
    // The loop is capped at 1000 blocks of 64 KiB, so a socket that never fills fails the test
    // instead of hanging, and the assertion requires a full socket to report 0 rather than an
    // error.
    for (int i = 0; i < 1000; ++i) {
        const long long sent = platform::sendNow(pair[0], block.data(), static_cast<long long>(block.size()));
        ASSERT_GE(sent, 0);
        if (sent == 0)
            break;
        taken += sent;
    }
    EXPECT_GT(taken, 0);
    EXPECT_EQ(platform::sendNow(pair[0], block.data(), static_cast<long long>(block.size())), 0) << "a full socket takes nothing";

    ::close(pair[1]);
    // Once the peer is closed the send reports -1.
    EXPECT_EQ(platform::sendNow(pair[0], "MG 1\r", 5), -1);
    ::close(pair[0]);
}

} // namespace
