/*
 * Resolves an IPv4 address to its Ethernet hardware address with one broadcast ARP request.
 * interfaceOwning scans the interface list twice: first for the name that holds srcIp, then for
 * that name's link-layer entry, which gives its index and address. SendARP binds a packet socket
 * to that index, sends the request, then alternates short polls with checks of the cancel callback
 * and the deadline. The first matching reply is copied out. Socket closes the descriptor on every
 * return path.
 */
#include "sendarp.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int MacLength = 6;
// How often a waiting call looks at its caller's cancel request.
constexpr int PollSliceMs = 5;
// Packets read between two looks at the deadline and the cancel request.
constexpr int ReadBatch = 64;

// An ARP packet for IPv4 over Ethernet, as it travels after the Ethernet header.
struct ArpPacket
{
    std::uint16_t hardwareType;
    std::uint16_t protocolType;
    std::uint8_t hardwareLength;
    std::uint8_t protocolLength;
    std::uint16_t operation;
    std::uint8_t senderMac[MacLength];
    std::uint8_t senderIp[4];
    std::uint8_t targetMac[MacLength];
    std::uint8_t targetIp[4];
} __attribute__((packed));
// The packed layout matches the wire with no padding: 2+2+1+1+2+6+4+6+4 = 28 bytes.
static_assert(sizeof(ArpPacket) == 28, "an ARP packet for IPv4 over Ethernet is 28 bytes");

struct Interface
{
    int index = 0;
    std::uint8_t mac[MacLength] = {};
};

// The Ethernet interface that holds srcIp, with its hardware address.
bool interfaceOwning(IPAddr srcIp, Interface &found)
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    // name points into list, so the second pass must finish before freeifaddrs releases it.
    const char *name = nullptr;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET
            && reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr == srcIp) {
            name = entry->ifa_name;
            break;
        }
    }
    bool ok = false;
    // Runs only when the first pass found a name. The first link entry with that name decides the
    // result, because of the break.
    for (ifaddrs *entry = list; name && entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || std::strcmp(entry->ifa_name, name) != 0)
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        // A link without a 6-byte Ethernet address leaves ok false, and SendARP then answers
        // ERROR_BAD_NET_NAME.
        if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == MacLength) {
            found.index = link->sll_ifindex;
            std::memcpy(found.mac, link->sll_addr, MacLength);
            ok = true;
        }
        break;
    }
    ::freeifaddrs(list);
    return ok;
}

// Closes the descriptor once, on whichever return SendARP takes. Copying is deleted so that no
// second close can happen.
class Socket
{
public:
    explicit Socket(int fd) : fd(fd) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    const int fd;
};

} // namespace

std::uint32_t SendARP(IPAddr destIp, IPAddr srcIp, void *macAddr, std::uint32_t *physAddrLen,
                      const std::function<bool()> &cancelled)
{
    if (!macAddr || !physAddrLen || *physAddrLen < MacLength || destIp == 0)
        return ERROR_INVALID_PARAMETER;
    Interface interface;
    if (!interfaceOwning(srcIp, interface))
        return ERROR_BAD_NET_NAME;

    // With SOCK_DGRAM the kernel adds the Ethernet header from sll_addr on send and strips it on
    // receive, so buffers start at the ARP packet. Non-blocking makes recv return -1 once the
    // queue is empty.
    const Socket socket(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP)));
    if (socket.fd < 0)
        return ERROR_GEN_FAILURE;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ARP);
    address.sll_ifindex = interface.index;
    // Binding to the interface index limits received frames to ARP on that one interface.
    if (::bind(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return ERROR_GEN_FAILURE;

    ArpPacket request{};
    request.hardwareType = htons(ARPHRD_ETHER);
    request.protocolType = htons(ETH_P_IP);
    request.hardwareLength = MacLength;
    request.protocolLength = 4;
    request.operation = htons(ARPOP_REQUEST);
    std::memcpy(request.senderMac, interface.mac, MacLength);
    // Both addresses are already in network order, so their bytes are copied as they are.
    std::memcpy(request.senderIp, &srcIp, 4);
    std::memcpy(request.targetIp, &destIp, 4);
    // The bound address is reused as the destination; all-ones is the Ethernet broadcast.
    address.sll_halen = MacLength;
    std::memset(address.sll_addr, 0xFF, MacLength);
    if (::sendto(socket.fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&address),
                 sizeof address)
        != ssize_t(sizeof request))
        return ERROR_GEN_FAILURE;

    using Clock = std::chrono::steady_clock;
    // A steady clock keeps wall-clock changes from stretching or cutting the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SendArpTimeoutMs);
    for (;;) {
        if (cancelled && cancelled())
            return ERROR_CANCELLED;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return ERROR_NOT_FOUND;
        pollfd watch{socket.fd, POLLIN, 0};
        // The wait is the smaller of the time left and the slice. For example, with 3 ms left it
        // waits 3 ms, so it never sleeps past the deadline. A timeout or error loops back to the
        // cancel and deadline checks.
        if (::poll(&watch, 1, int(left < PollSliceMs ? left : PollSliceMs)) <= 0)
            continue;
        // A batch at a time, then the deadline and the caller again: a host that floods the network with ARP
        // keeps the socket from ever running empty.
        for (int taken = 0; taken < ReadBatch; ++taken) {
            ArpPacket reply;
            const ssize_t size = ::recv(socket.fd, &reply, sizeof reply, 0);
            // An empty queue ends the batch and returns to poll.
            if (size < 0)
                break;
            // Short frames, requests and replies from other hosts are skipped. Any reply whose
            // sender is destIp is taken, whatever its target fields say.
            if (size < ssize_t(sizeof reply) || reply.hardwareType != htons(ARPHRD_ETHER)
                || reply.protocolType != htons(ETH_P_IP) || reply.hardwareLength != MacLength
                || reply.protocolLength != 4 || reply.operation != htons(ARPOP_REPLY)
                || std::memcmp(reply.senderIp, &destIp, 4) != 0)
                continue;
            std::memcpy(macAddr, reply.senderMac, MacLength);
            *physAddrLen = MacLength;
            return NO_ERROR;
        }
    }
}

} // namespace platform
