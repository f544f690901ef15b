#include "clientconnections.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_storage ipv4(const char *address, uint16_t port)
{
    sockaddr_storage storage{};
    auto *from = reinterpret_cast<sockaddr_in *>(&storage);
    from->sin_family = AF_INET;
    from->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &from->sin_addr);
    return storage;
}

sockaddr_storage ipv6(const char *address, uint16_t port, uint32_t scope = 0)
{
    sockaddr_storage storage{};
    auto *from = reinterpret_cast<sockaddr_in6 *>(&storage);
    from->sin6_family = AF_INET6;
    from->sin6_port = htons(port);
    from->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, address, &from->sin6_addr);
    return storage;
}

// Clients are named as the RPC library names the connections it takes: an IPv4 client the same whether it came in
// on an IPv4 socket or, mapped, on the IPv6 one.
TEST(ClientConnections, ClientsAreNamedAsTheRpcLibraryNamesThem)
{
    const struct {
        sockaddr_storage address;
        std::string name;
    } cases[] = {
        {ipv4("10.77.0.254", 40000), "ipv4:10.77.0.254:40000"},
        {ipv6("::ffff:10.77.0.254", 40001), "ipv4:10.77.0.254:40001"},
        {ipv6("::1", 65535), "ipv6:[::1]:65535"},
        {ipv6("fd77::fe", 23), "ipv6:[fd77::fe]:23"},
        {ipv6("fe80::56:4dff:fe58:7", 1024, 3), "ipv6:[fe80::56:4dff:fe58:7%3]:1024"},
        // Not mapped: an IPv4-compatible address is an IPv6 one.
        {ipv6("::10.77.0.254", 5), "ipv6:[::10.77.0.254]:5"},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(ClientConnections::peerName(reinterpret_cast<const sockaddr *>(&entry.address)), entry.name);
}

// The port's watch fails as a short-lived lack of memory would: the first `failures` looks, and every one once
// `failing` is set; the others look as poll(2) does.
std::atomic<int> failures{0};
std::atomic<bool> failing{false};

int failingPoll(pollfd *events, unsigned long count, int timeoutMs)
{
    if (failing || failures.fetch_sub(1) > 0) {
        errno = ENOMEM;
        return -1;
    }
    return ::poll(events, nfds_t(count), timeoutMs);
}

// The log lines that say the port cannot be watched.
std::mutex logMutex;
int watchFailures = 0;
QtMessageHandler previousHandler = nullptr;

void countWatchFailures(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QStringLiteral("RPC port cannot be watched"))) {
        std::lock_guard lock(logMutex);
        ++watchFailures;
    }
    previousHandler(type, context, message);
}

// Whether a client that connects to the port is served (the RPC server greets it at once), within 3 s.
bool served(uint16_t port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool greeted = false;
    if (::connect(client, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        pollfd reply{client, POLLIN, 0};
        char byte;
        greeted = ::poll(&reply, 1, 3000) == 1 && ::recv(client, &byte, 1, MSG_PEEK) == 1;
    }
    ::close(client);
    return greeted;
}

TEST(ClientConnections, AWatchOfThePortThatFailsIsTriedAgainAndLoggedOnceAndTheStopIsStillSeen)
{
    grpc::CallbackGenericService service;
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ClientConnections connections;
    ASSERT_TRUE(connections.listen(0));
    const ClientConnections::PortPoll realPoll = ClientConnections::pollPort;
    ClientConnections::pollPort = failingPoll;
    previousHandler = qInstallMessageHandler(countWatchFailures);
    failures = 5;
    std::thread serving([&] { connections.serve(server.get()); });

    // After a few failed looks, clients are taken as before; one line in the log tells of the failures.
    const bool taken = served(connections.port());
    int logged;
    {
        std::lock_guard lock(logMutex);
        logged = watchFailures;
    }
    // A stop while every look fails ends the serving all the same.
    failing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stopped = std::chrono::steady_clock::now();
    connections.stop();
    serving.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    qInstallMessageHandler(previousHandler);
    ClientConnections::pollPort = realPoll;
    failing = false;
    server->Shutdown();

    EXPECT_TRUE(taken);
    EXPECT_EQ(logged, 1);
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

} // namespace
