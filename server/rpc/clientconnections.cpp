#include "clientconnections.h"

#include "descriptorreserve.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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
// Connections that may wait in the port's backlog.
constexpr int Backlog = 128;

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

} // namespace

ClientConnections::ClientConnections(int bound) : bound(bound), stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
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
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    // Another process on the port must fail this start: the address may be taken again after a restart, the port
    // is never shared (no SO_REUSEPORT), so the system never spreads clients over two servers.
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 || ::listen(listener, Backlog) != 0) {
        ::close(std::exchange(listener, -1));
        return false;
    }
    return true;
}

void ClientConnections::serve(grpc::Server *server)
{
    bool waiting = false;
    for (;;) {
        bool full = false;
        {
            std::lock_guard lock(clientsMutex);
            full = int(clients.size()) >= bound;
        }
        if (full) {
            sweep();
            std::lock_guard lock(clientsMutex);
            full = int(clients.size()) >= bound;
        }
        // A full table, or a process without descriptors to spare: the port is left alone for a moment.
        pollfd events[2] = {{stopEvent, POLLIN, 0}, {listener, short(full || waiting ? 0 : POLLIN), 0}};
        const int ready = ::poll(events, 2, full || waiting ? LookAgainMs : -1);
        if (ready < 0 && errno != EINTR) {
            qCritical() << "The RPC port cannot be watched:" << std::strerror(errno);
            break;
        }
        if (events[0].revents != 0)
            break;
        waiting = false;
        if (!full)
            waiting = !take(server);
    }
    ::close(std::exchange(listener, -1));
}

bool ClientConnections::take(grpc::Server *server)
{
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const int fd = DescriptorReserve::instance().beside([&] {
        return ::accept4(listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    // A client that went before it was taken, or none waiting: nothing lacks. Anything else (no descriptors, no
    // memory) may pass: a look again a moment later.
    if (fd < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    {
        std::lock_guard lock(clientsMutex);
        clients[fd] = Client{inodeOf(fd), std::string("ipv4:") + address + ':' + std::to_string(ntohs(from.sin_port))};
    }
    grpc::AddInsecureChannelFromFd(server, fd);
    return true;
}

void ClientConnections::sweep()
{
    std::lock_guard lock(clientsMutex);
    for (auto client = clients.begin(); client != clients.end();) {
        const ino_t inode = inodeOf(client->first);
        if (inode != 0 && inode == client->second.inode)
            ++client;
        else
            client = clients.erase(client);
    }
}

void ClientConnections::stop()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopEvent, &one, sizeof one);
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
