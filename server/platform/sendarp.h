#pragma once

// The ARP probe in the shape the address check calls it: one call that asks who holds an IPv4 address and
// answers with that device's hardware address. One ARP request goes out on a packet socket of the interface that
// owns the source address; the call waits a bounded time for the reply and never blocks for ever.

#include <cstdint>
#include <functional>

namespace platform {

// An IPv4 address as inet_pton gives it (network byte order in memory).
using IPAddr = std::uint32_t;

// Results of SendARP. The values are this layer's own.
constexpr std::uint32_t NO_ERROR = 0;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 1; // null or short buffer, or a zero destination
constexpr std::uint32_t ERROR_BAD_NET_NAME = 2;      // no Ethernet interface of this host owns the source address
constexpr std::uint32_t ERROR_GEN_FAILURE = 3;       // the packet socket could not be opened, bound or written
constexpr std::uint32_t ERROR_NOT_FOUND = 4;         // no reply within SendArpTimeoutMs
constexpr std::uint32_t ERROR_CANCELLED = 5;         // the caller gave up before a reply came

// How long SendARP waits for the reply to its one request.
constexpr int SendArpTimeoutMs = 1000;

// Sends one ARP request for destIp from the interface that owns srcIp and waits for the reply. On NO_ERROR the
// replying hardware address is in macAddr (6 bytes) and *physAddrLen is 6; *physAddrLen must give the buffer's
// length, at least 6. `cancelled`, when given, is asked every few milliseconds while the call waits; once it
// answers true the call returns ERROR_CANCELLED. Needs the right to open packet sockets.
std::uint32_t SendARP(IPAddr destIp, IPAddr srcIp, void *macAddr, std::uint32_t *physAddrLen,
                      const std::function<bool()> &cancelled = {});

} // namespace platform
