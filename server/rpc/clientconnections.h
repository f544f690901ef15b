#pragma once

#include <cstdint>
#include <string>

struct pollfd;
struct sockaddr;

namespace grpc {
class CallbackServerContext;
class Server;
} // namespace grpc

// The RPC port and the client connections taken from it.
//
// The server takes its clients' connections itself rather than leaving that to the RPC library, which takes every
// connection that comes, however few descriptors are left, and stops listening for good once it finds none. Each
// connection takes its room in the process's DescriptorAccount, shared with the Controllers, so that clients can
// never take the descriptors that the server's own threads and sockets need; a client that finds no room waits in
// the port's backlog until a connection or a Controller has gone. A connection is taken only beside a full
// descriptor reserve (see DescriptorReserve), and is then handed to the gRPC server, which serves it and closes it
// when it ends.
class ClientConnections
{
public:
    ClientConnections();
    ~ClientConnections();

    ClientConnections(const ClientConnections &) = delete;
    ClientConnections &operator=(const ClientConnections &) = delete;

    // Listens on the port of every interface, IPv6 and IPv4 (IPv4 alone where the system has no IPv6); false when
    // the port cannot be had, taken by another process say.
    bool listen(uint16_t port);
    // The port listened on; the one the system chose when listen() was given 0.
    uint16_t port() const;
    // Takes connections and hands them to `server` until stop() (also one called before), in the calling thread;
    // then closes the port, and clients that come from then on are refused.
    void serve(grpc::Server *server);
    // Ends serve(); callable from any thread.
    void stop();

    // The client of a call, named as the RPC library names the connections that it takes itself
    // ("ipv4:ADDRESS:PORT", "ipv6:[ADDRESS]:PORT"), also for one taken here.
    static std::string peer(grpc::CallbackServerContext *context);
    // That name for a client's address; an IPv4 client that came in on the IPv6 socket is named as an IPv4 one.
    static std::string peerName(const sockaddr *address);

    // How the port and the stop are watched: poll(2); tests put one in place that fails.
    using PortPoll = int (*)(pollfd *events, unsigned long count, int timeoutMs);
    static PortPoll pollPort;

private:
    // Takes one connection, when one is waiting; false when none could be taken for want of room or descriptors.
    bool take(grpc::Server *server);
    // Forgets the connections that the server has closed (it does so without telling) and gives their room back.
    static void sweep();

    int listener = -1;
    int stopEvent = -1;
};
