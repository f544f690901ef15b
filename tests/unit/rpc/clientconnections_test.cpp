#include "clientconnections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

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

} // namespace
