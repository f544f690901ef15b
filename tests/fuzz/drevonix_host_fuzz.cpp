// Arbitrary byte streams into one connection of drevonix-host's device server, with the driver and a card
// behind it: every request that the stream carries whole and within the rules completes exactly once, in a
// completion that fits its request; a frame that breaks the rules ends that connection, after the completions of
// what it took up; other connections go on (one to the same device opens it once the fuzzed one has ended, one
// to another card holds its device open across runs and is answered after every run).
//
// Input: the bytes the client sends, as they are; then it closes its side and reads up to the host's end.

#include "card.h"
#include "deviceserver.h"
#include "driver.h"
#include "fuzzcheck.h"
#include "platform.h"

#include "drevonix/hostprotocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wire = drevonix::wire;

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(fuzzcheck::uninterrupted([&] {
                   return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
               }) == 0);
    return fd;
}

// Sends everything (until the host stops taking it), closes the sending side and reads every completion up to
// the host's end of the connection.
std::vector<wire::Completion> exchange(int fd, const std::uint8_t *data, std::size_t size)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    wire::FrameReader frames;
    std::vector<wire::Completion> got;
    std::size_t sent = 0;
    bool sending = true;
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
    }
    for (;;) {
        FUZZ_CHECK(Clock::now() < deadline); // the connection never ended
        pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += std::size_t(n);
            // A host that has ended the connection takes no more.
            if (sent == size || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            frames.append(buffer, std::size_t(n));
            while (auto frame = frames.next()) {
                auto c = wire::decodeCompletion(frame->data(), frame->size());
                FUZZ_CHECK(c.has_value());
                got.push_back(std::move(*c));
            }
            FUZZ_CHECK(!frames.broken());
        }
    }
    return got;
}

// One request round trip on a connection of its own.
wire::Completion call(int fd, wire::Kind kind, std::uint64_t id, std::uint32_t code = 0, std::uint32_t output = 0,
                      std::vector<std::uint8_t> payload = {})
{
    wire::Request r;
    r.kind = kind;
    r.id = id;
    r.code = code;
    r.outputLength = output;
    r.payload = std::move(payload);
    const auto frame = wire::encode(r);
    FUZZ_CHECK(fuzzcheck::sendAll(fd, frame.data(), frame.size()));
    wire::FrameReader frames;
    for (;;) {
        if (auto f = frames.next()) {
            auto c = wire::decodeCompletion(f->data(), f->size());
            FUZZ_CHECK(c && c->id == id && c->kind == kind);
            return *c;
        }
        FUZZ_CHECK(!frames.broken());
        FUZZ_CHECK(fuzzcheck::pollUntil(fd, POLLIN, Clock::now() + std::chrono::seconds(20)) != 0); // no answer
        std::uint8_t buffer[4096];
        const ssize_t n = fuzzcheck::uninterrupted([&] { return ::recv(fd, buffer, sizeof(buffer), 0); });
        FUZZ_CHECK(n > 0);
        frames.append(buffer, std::size_t(n));
    }
}

struct Bed
{
    std::string directory;
    std::unique_ptr<card::Card> cards[2];
    std::shared_ptr<kmdf::DeviceNode> nodes[2];
    std::unique_ptr<DeviceServer> servers[2];
    std::string paths[2];
    int other = -1; // holds the second card's device open across runs

    Bed()
    {
        char pattern[] = "/tmp/fuzz-drevonix-host-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
        directory = pattern;
        FUZZ_CHECK(NT_SUCCESS(kmdf::Platform::loadDriver(DriverEntry)));
        const card::Model models[] = {card::Model::B, card::Model::C};
        for (int i = 0; i < 2; ++i) {
            card::Options options;
            options.model = models[i];
            cards[i] = std::make_unique<card::Card>(options);
            nodes[i] = kmdf::Platform::addDevice(cards[i]->busDevice());
            FUZZ_CHECK(NT_SUCCESS(nodes[i]->addStatus()) && NT_SUCCESS(nodes[i]->start()));
            const std::string name = nodes[i]->names().front();
            servers[i] = std::make_unique<DeviceServer>(directory, name);
            FUZZ_CHECK(servers[i]->listening());
            paths[i] = directory + "/" + name;
        }
        other = connectTo(paths[1]);
        FUZZ_CHECK(call(other, wire::Kind::Open, 1).status == STATUS_SUCCESS);
    }
};

Bed *bed = nullptr;

// What the stream carries, taken as the host takes it: the whole frames within the rules, up to the first that
// breaks them (or up to an incomplete last frame).
std::vector<wire::Request> requestsOf(const std::uint8_t *data, std::size_t size)
{
    wire::FrameReader frames;
    frames.append(data, size);
    std::vector<wire::Request> requests;
    while (auto frame = frames.next()) {
        auto r = wire::decodeRequest(frame->data(), frame->size());
        if (!r)
            break;
        requests.push_back(std::move(*r));
    }
    return requests;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    bed = new Bed; // lives as long as the process, as the host's devices do
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int bystander = connectTo(bed->paths[0]); // connected before, served after
    const int fd = connectTo(bed->paths[0]);
    const auto completions = exchange(fd, data, size);
    ::close(fd);

    // Every request but a cancel has a completion of its own. An id used again may or may not be pending still
    // when the host meets it again (pending: the connection ends there), so up to the first frame that uses an
    // id again every request completes; none completes more often than its id was used.
    const auto requests = requestsOf(data, size);
    std::map<std::uint64_t, std::vector<const wire::Request *>> byId;
    std::map<std::uint64_t, bool> handled; // the id's first request comes before any id is used again
    bool reused = false;
    for (const auto &r : requests) {
        if (r.kind == wire::Kind::Cancel)
            continue;
        auto &same = byId[r.id];
        reused = reused || !same.empty();
        if (same.empty())
            handled[r.id] = !reused;
        same.push_back(&r);
    }
    std::map<std::uint64_t, int> counted;
    for (const auto &c : completions) {
        auto it = byId.find(c.id);
        FUZZ_CHECK(it != byId.end()); // a completion of no request
        FUZZ_CHECK(++counted[c.id] <= int(it->second.size()));
        bool fits = false;
        for (const wire::Request *r : it->second) {
            if (r->kind != c.kind)
                continue;
            const bool carriesData = c.kind == wire::Kind::Read || c.kind == wire::Kind::DeviceControl;
            const std::size_t expected =
                NT_ERROR(c.status) || !carriesData ? 0 : std::min<std::size_t>(c.information, r->outputLength);
            const std::size_t limit = c.kind == wire::Kind::Write ? r->payload.size() : r->outputLength;
            fits = fits || (c.payload.size() == expected && (NT_ERROR(c.status) || c.information <= limit));
        }
        FUZZ_CHECK(fits);
    }
    for (const auto &[id, first] : handled)
        if (first && counted[id] == 0) {
            std::fprintf(stderr, "request %llu never completed\n", static_cast<unsigned long long>(id));
            std::abort();
        }

    // The connection's handle is closed once it has ended: the device opens for the next client.
    FUZZ_CHECK(call(bystander, wire::Kind::Open, 1).status == STATUS_SUCCESS);
    FUZZ_CHECK(call(bystander, wire::Kind::Read, 2, 0, 16).status == STATUS_SUCCESS);
    FUZZ_CHECK(call(bystander, wire::Kind::Close, 3).status == STATUS_SUCCESS); // free again for the next run
    ::close(bystander);
    FUZZ_CHECK(call(bed->other, wire::Kind::Read, 2, 0, 16).status == STATUS_SUCCESS);

    // Both sessions of this run end (their threads with them) before the next run starts.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (DeviceServer::connections() > 1) {
        FUZZ_CHECK(Clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
}
