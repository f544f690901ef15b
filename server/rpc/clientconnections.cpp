#include "clientconnections.h"

#include "descriptoraccount.h"
#include "descriptorreserve.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a full table of connections, or a process without descriptors to spare, waits before it looks again.
constexpr int LookAgainMs = 20;

// A connection handed on: its socket's inode, which tells it from whatever later gets its descriptor, and its
// client's name.
struct Client {
    ino_t inode;
    std::string peer;
};

// The connections handed on, by descriptor; the gRPC server names them by that descriptor.
std::mutex clientsMutex;
std::map<int, Client> clients;

ino_t inodeOf(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

// Connections that may wait in the port's backlog: as many as the system lets any port have.
int backlog()
{
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int size = 0;
    return limit >> size && size > 0 ? size : SOMAXCONN;
}

// A socket listening on the port of every interface of `family`, for IPv6 with IPv4 clients on it too; -1, with
// errno saying why, when it cannot be had.
int listenOn(int family, uint16_t port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Another process on the port must fail this start: the address may be taken again after a restart, the port
    // is never shared (no SO_REUSEPORT), so the system never spreads clients over two servers.
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage any{};
    socklen_t size = 0;
    bool ok = true;
    if (family == AF_INET6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&any);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        address->sin6_addr = in6addr_any;
        size = sizeof *address;
        // Without IPv4 on it the socket would leave IPv4 clients out (a system may make that the default).
        ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&any);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        address->sin_addr.s_addr = htonl(INADDR_ANY);
        size = sizeof *address;
    }
    if (ok)
        ok = ::bind(fd, reinterpret_cast<const sockaddr *>(&any), size) == 0 && ::listen(fd, backlog()) == 0;
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

ClientConnections::PortPoll ClientConnections::pollPort = [](pollfd *events, unsigned long count, int timeoutMs) {
    return ::poll(events, nfds_t(count), timeoutMs);
};

ClientConnections::ClientConnections() : stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // A connection that the gRPC server has closed keeps its room in the account until it is found closed: a
    // take that finds too little room looks for such connections first.
    DescriptorAccount::instance().reclaimWith(&ClientConnections::sweep);
}

ClientConnections::~ClientConnections()
{
    if (listener >= 0)
        ::close(listener);
    if (stopEvent >= 0)
        ::close(stopEvent);
}

bool ClientConnections::listen(uint16_t port)
{
    // IPv6 and IPv4 clients on one socket, as the RPC library's own listener for "0.0.0.0" took them; IPv4 alone
    // where the system has no IPv6. A port that is taken fails either way.
    listener = listenOn(AF_INET6, port);
    if (listener < 0 && errno != EADDRINUSE && errno != EACCES)
        listener = listenOn(AF_INET, port);
    return listener >= 0;
}

uint16_t ClientConnections::port() const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port
                                               : reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

void ClientConnections::serve(grpc::Server *server)
{
    bool waiting = false;
    bool watchFailed = false;
    for (;;) {
        // No room for another connection, or a process without descriptors to spare: the port is left alone for
        // a moment.
        pollfd events[2] = {{stopEvent, POLLIN, 0}, {listener, short(waiting ? 0 : POLLIN), 0}};
        const int ready = pollPort(events, 2, waiting ? LookAgainMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            // Short of memory, say: a look again a moment later, the stop still seen meanwhile. Said once a spell.
            if (!std::exchange(watchFailed, true))
                qCritical() << "The RPC port cannot be watched:" << std::strerror(errno);
            uint64_t stops = 0;
            if (::read(stopEvent, &stops, sizeof stops) == ssize_t(sizeof stops))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(LookAgainMs));
            continue;
        }
        watchFailed = false;
        if (events[0].revents != 0)
            break;
        waiting = false;
        if (events[1].revents != 0)
            waiting = !take(server);
    }
    ::close(std::exchange(listener, -1));
}

bool ClientConnections::take(grpc::Server *server)
{
    DescriptorAccount &account = DescriptorAccount::instance();
    if (!account.take(1))
        return false;
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = DescriptorReserve::instance().beside([&] {
        return ::accept4(listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (fd < 0) {
        const int error = errno;
        account.giveBack(1);
        // A client that went before it was taken, or none waiting: nothing lacks. Anything else (no descriptors, no
        // memory) may pass: a look again a moment later.
        return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(clientsMutex);
        // A connection that had the descriptor before is closed: its room comes back.
        if (!clients.insert_or_assign(fd, Client{inodeOf(fd), peerName(reinterpret_cast<const sockaddr *>(&from))})
                 .second)
            account.giveBack(1);
    }
    grpc::AddInsecureChannelFromFd(server, fd);
    return true;
}

void ClientConnections::sweep()
{
    int closed = 0;
    std::lock_guard lock(clientsMutex);
    for (auto client = clients.begin(); client != clients.end();) {
        const ino_t inode = inodeOf(client->first);
        if (inode != 0 && inode == client->second.inode) {
            ++client;
        } else {
            client = clients.erase(client);
            ++closed;
        }
    }
    DescriptorAccount::instance().giveBack(closed);
}

void ClientConnections::stop()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopEvent, &one, sizeof one);
}

std::string ClientConnections::peerName(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto *from = reinterpret_cast<const sockaddr_in *>(address);
        ::inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
        return std::string("ipv4:") + text + ':' + std::to_string(ntohs(from->sin_port));
    }
    if (address->sa_family != AF_INET6)
        return "unknown:";
    const auto *from = reinterpret_cast<const sockaddr_in6 *>(address);
    const std::string port = std::to_string(ntohs(from->sin6_port));
    // An IPv4 client on the IPv6 socket keeps the name it has on a socket of its own.
    if (IN6_IS_ADDR_V4MAPPED(&from->sin6_addr)) {
        ::inet_ntop(AF_INET, from->sin6_addr.s6_addr + 12, text, sizeof text);
        return std::string("ipv4:") + text + ':' + port;
    }
    ::inet_ntop(AF_INET6, &from->sin6_addr, text, sizeof text);
    std::string host = text;
    // A link-local client is told from its namesakes on other links by the link it came in on.
    if (from->sin6_scope_id != 0)
        host += '%' + std::to_string(from->sin6_scope_id);
    return "ipv6:[" + host + "]:" + port;
}

std::string ClientConnections::peer(grpc::CallbackServerContext *context)
{
    std::string name = context->peer();
    // The gRPC server names a connection handed to it by its descriptor, which stays that connection's while a call
    // of it is under way.
    if (name.rfind("fd:", 0) == 0) {
        std::lock_guard lock(clientsMutex);
        const auto client = clients.find(std::atoi(name.c_str() + 3));
        if (client != clients.end())
            return client->second.peer;
    }
    return name;
}
