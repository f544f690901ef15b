// drevonix-host's device server inside a process of its own making: signals that reach its threads, and the
// moment a connection's descriptor is closed.

#include "deviceserver.h"
#include "iowait.h"

#include "drevonix/hostprotocol.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wire = drevonix::wire;

namespace {

// What happens at the moment the device server closes a connection's descriptor (see close() below).
std::mutex closeHookLock;
std::string watchedPath;             // the socket path whose connections are watched; empty: none
std::function<void(int)> closeHook; // called once, right after such a descriptor was closed

bool isConnectionOf(int fd, const std::string &path)
{
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.sun_family != AF_UNIX)
        return false;
    return length > offsetof(sockaddr_un, sun_path) && path == address.sun_path;
}

} // namespace

// Every close() of this process passes through here (the device server is linked into it); only the watched one
// runs the hook.
extern "C" int close(int fd)
{
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
    std::function<void(int)> hook;
    {
        std::lock_guard guard(closeHookLock);
        if (closeHook && !watchedPath.empty() && isConnectionOf(fd, watchedPath)) {
            hook = std::move(closeHook);
            closeHook = nullptr;
        }
    }
    const int result = real(fd);
    if (hook) {
        const int error = errno; // the caller sees its own close's
        hook(fd);
        errno = error;
    }
    return result;
}

namespace {

using namespace std::chrono_literals;

class DeviceServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/deviceserver-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        // No card behind it: the connection's requests without an open handle are what these tests use.
        server = std::make_unique<DeviceServer>(directory, "DREVONIX9");
        ASSERT_TRUE(server->listening());
        path = directory + "/DREVONIX9";
    }

    void TearDown() override
    {
        server.reset();
        std::filesystem::remove_all(directory);
    }

    int connectClient()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        return fd;
    }

    // A read without an open handle, answered at once: true when its completion came.
    static bool answered(int fd, std::uint64_t id)
    {
        wire::Request r;
        r.kind = wire::Kind::Read;
        r.id = id;
        r.outputLength = 16;
        const auto frame = wire::encode(r);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return false;
        wire::FrameReader frames;
        for (;;) {
            if (auto f = frames.next()) {
                const auto c = wire::decodeCompletion(f->data(), f->size());
                return c && c->id == id && c->status == STATUS_INVALID_HANDLE;
            }
            std::uint8_t buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            frames.append(buffer, std::size_t(n));
        }
    }

    std::string directory;
    std::string path;
    std::unique_ptr<DeviceServer> server;
};

// The threads of this process that sit in the given system call.
std::vector<pid_t> threadsIn(long call)
{
    std::vector<pid_t> found;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        if (in >> number && number == call)
            found.push_back(pid_t(std::stol(task.path().filename())));
    }
    return found;
}

void ignoreSignal(int) {}

TEST_F(DeviceServerTest, ASignalThatInterruptsTheReaderDoesNotEndTheConnection)
{
    // As a process that embeds the server may have it (libFuzzer's alarm is one): a handler without SA_RESTART,
    // so that a blocking call the signal meets fails with EINTR.
    struct Handler
    {
        struct sigaction before{};
        Handler()
        {
            struct sigaction action{};
            action.sa_handler = ignoreSignal;
            sigemptyset(&action.sa_mask);
            EXPECT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
        }
        ~Handler() { ::sigaction(SIGUSR1, &before, nullptr); }
    } handler;

    const int client = connectClient();
    ASSERT_TRUE(answered(client, 1));
    for (int round = 0; round < 5; ++round) {
        // The session's reader waits in recv for the next request (the acceptor in accept4 for the next
        // connection): each takes a signal there.
        std::vector<pid_t> readers;
        ASSERT_TRUE(eventually([&] { return !(readers = threadsIn(SYS_recvfrom)).empty(); })) << round;
        for (pid_t reader : readers)
            ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), reader, SIGUSR1), 0);
        for (pid_t acceptor : threadsIn(SYS_accept4))
            ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), acceptor, SIGUSR1), 0);
        ASSERT_TRUE(answered(client, 2 + round)) << "the connection ended after signal " << round;
    }
    ::close(client);
    // Connections go on being taken.
    const int next = connectClient();
    EXPECT_TRUE(answered(next, 1));
    ::close(next);
    EXPECT_TRUE(eventually([] { return DeviceServer::connections() == 0; }));
}

TEST_F(DeviceServerTest, AClosedConnectionHasLeftTheRegistryBeforeItsDescriptorIsReused)
{
    // Right after the server closed the connection's descriptor, another socket takes its number (as the next
    // accept, or any file the host opens, may) and the host ends every connection: that socket must not be hit.
    std::atomic<bool> checked{false};
    std::atomic<std::size_t> registered{0};
    std::atomic<bool> reusedSurvived{false};
    {
        std::lock_guard guard(closeHookLock);
        watchedPath = path;
        closeHook = [&](int number) {
            registered = DeviceServer::connections();
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                // One end of the pair at the closed number (the lowest free one may have given it that already).
                int reused = pair[0], peer = pair[1];
                if (peer == number)
                    std::swap(reused, peer);
                if (reused != number && ::dup2(reused, number) == number) {
                    ::close(reused);
                    reused = number;
                }
                if (reused == number) {
                    DeviceServer::disconnectAll();
                    const char byte = 'x';
                    char got = 0;
                    reusedSurvived = ::send(reused, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(peer, &got, 1, 0) == 1;
                }
                ::close(reused);
                ::close(peer);
            }
            checked = true;
        };
    }
    const int client = connectClient();
    ASSERT_TRUE(answered(client, 1));
    ::close(client);
    // An old order (close, then leave) shows after disconnectAll() waited its 10 s for the session to leave.
    EXPECT_TRUE(eventually([&] { return checked.load(); }, 30s));
    {
        std::lock_guard guard(closeHookLock);
        watchedPath.clear();
        closeHook = nullptr;
    }
    EXPECT_EQ(registered.load(), 0u) << "the session was still registered when its descriptor closed";
    EXPECT_TRUE(reusedSurvived.load()) << "ending every connection shut down a socket that took the closed number";
    EXPECT_TRUE(eventually([] { return DeviceServer::connections() == 0; }));
}

} // namespace
