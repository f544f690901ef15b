// Command round trips to simulated controllers through corvane's Commands stream, measured against what the
// server cannot do without: a gRPC round trip (a bare echo of the same method, command_echo) plus a TCP round
// trip to the controller (direct, without the server). Prints latency (median, 99th percentile) for one stream
// and throughput for several concurrent streams spread over one or several controllers, each with its floor.
//
//   command_bench --server 10.77.0.1:23 --echo 10.77.0.1:50051 --controllers 10.77.0.11,... [--seconds 3]
//
// A stream or connection that fails to open, and a round trip that fails, count as failures of their figure.
#include "commandclients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class DirectClient : public Client
{
public:
    explicit DirectClient(const std::string &address)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(23);
        ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ok = ::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
    }
    ~DirectClient() override { ::close(fd); }
    bool roundTrip() override
    {
        const std::string data = Command + "\r";
        if (!ok || ::send(fd, data.data(), data.size(), 0) != ssize_t(data.size()))
            return false;
        char buffer[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            const char last = buffer[n - 1];
            if (last == ':' || last == '?' || last == '>')
                return true;
        }
    }

private:
    int fd = -1;
};

struct Args
{
    std::string server;
    std::string echo;
    std::vector<std::string> controllers;
    double seconds = 3;
};

using Factory = std::function<std::unique_ptr<Client>(const std::string &address)>;

struct Latency
{
    double median = 0;
    double p99 = 0;
    size_t samples = 0;
    long failures = 0;
};

// Latency of sequential round trips on one stream, in microseconds.
Latency latency(const Factory &make, const std::string &address, double seconds)
{
    Latency result;
    auto client = make(address);
    if (!client->opened()) {
        result.failures = 1;
        return result;
    }
    for (int i = 0; i < 50; ++i)
        client->roundTrip(); // warm-up
    std::vector<double> samples;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!client->roundTrip()) {
            result.failures = 1;
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    result.median = percentile(samples, 0.5);
    result.p99 = percentile(samples, 0.99);
    result.samples = samples.size();
    return result;
}

struct Throughput
{
    double perSecond = 0;
    long failures = 0; // streams that did not open, and round trips that failed (each ends its stream's run)
};

// Round trips per second with `streams` concurrent streams spread over `controllers` controllers.
Throughput throughput(const Factory &make, const std::vector<std::string> &addresses, int streams, int controllers,
                      double seconds)
{
    std::vector<std::unique_ptr<Client>> clients;
    std::atomic<long> done{0}, failed{0};
    for (int i = 0; i < streams; ++i) {
        auto client = make(addresses[size_t(i % controllers)]);
        if (client->opened())
            clients.push_back(std::move(client));
        else
            failed.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (auto &client : clients) {
        threads.emplace_back([&, c = client.get()] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (c->roundTrip())
                    done.fetch_add(1, std::memory_order_relaxed);
                else {
                    failed.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    return {double(done) / elapsed, failed};
}

// The best the server could do if each of its round trips cost exactly a gRPC round trip plus a TCP round trip
// to the controller: the two times add up, and so do the inverse rates.
double floorRate(double echo, double direct)
{
    return echo > 0 && direct > 0 ? 1.0 / (1.0 / echo + 1.0 / direct) : 0;
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

Args parse(int argc, char **argv)
{
    Args args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--server")
            args.server = value;
        else if (key == "--echo")
            args.echo = value;
        else if (key == "--seconds")
            args.seconds = std::stod(value);
        else if (key == "--controllers") {
            size_t start = 0;
            while (start <= value.size()) {
                const size_t comma = value.find(',', start);
                args.controllers.push_back(value.substr(start, comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
    }
    return args;
}

} // namespace

int main(int argc, char **argv)
{
    const Args args = parse(argc, argv);
    if (args.server.empty() || args.echo.empty() || args.controllers.empty()) {
        std::fprintf(stderr, "usage: command_bench --server HOST:PORT --echo HOST:PORT --controllers IP[,IP...] "
                             "[--seconds S]\n");
        return 2;
    }
    const auto channel = grpc::CreateChannel(args.server, grpc::InsecureChannelCredentials());
    const auto echoChannel = grpc::CreateChannel(args.echo, grpc::InsecureChannelCredentials());
    const Factory viaServer = [&](const std::string &a) { return std::make_unique<ServerClient>(channel, a); };
    const Factory echo = [&](const std::string &a) { return std::make_unique<ServerClient>(echoChannel, a); };
    const Factory direct = [](const std::string &a) { return std::make_unique<DirectClient>(a); };
    long failures = 0;

    std::printf("command round trips, %.1f s per figure; floor = gRPC echo + direct TCP\n\n", args.seconds);
    const Latency ls = latency(viaServer, args.controllers[0], args.seconds);
    const Latency le = latency(echo, args.controllers[0], args.seconds);
    const Latency ld = latency(direct, args.controllers[0], args.seconds);
    failures += ls.failures + le.failures + ld.failures;
    std::printf("latency, one stream       median us   p99 us   samples  failures\n");
    const auto row = [](const char *name, const Latency &l) {
        std::printf("  %-22s %9.1f %8.1f %9zu %9ld\n", name, l.median, l.p99, l.samples, l.failures);
    };
    row("through corvane", ls);
    row("gRPC echo", le);
    row("direct TCP", ld);
    std::printf("  %-22s %9.1f %8.1f\n", "floor (echo + direct)", le.median + ld.median, le.p99 + ld.p99);
    std::printf("  %-22s %9.2f %8.2f\n\n", "corvane / floor", ratio(ls.median, le.median + ld.median),
                ratio(ls.p99, le.p99 + ld.p99));

    std::printf("throughput, round trips/s\n");
    std::printf("  streams controllers   corvane      echo    direct     floor  corvane/floor  failures\n");
    const int maxControllers = int(args.controllers.size());
    for (const int controllers : {1, std::min(8, maxControllers)}) {
        for (const int streams : {1, 8, 64}) {
            const Throughput s = throughput(viaServer, args.controllers, streams, controllers, args.seconds);
            const Throughput e = throughput(echo, args.controllers, streams, controllers, args.seconds);
            const Throughput d = throughput(direct, args.controllers, streams, controllers, args.seconds);
            const double floor = floorRate(e.perSecond, d.perSecond);
            std::printf("  %7d %11d %9.0f %9.0f %9.0f %9.0f %14.2f  %ld/%ld/%ld\n", streams, controllers, s.perSecond,
                        e.perSecond, d.perSecond, floor, ratio(s.perSecond, floor), s.failures, e.failures,
                        d.failures);
            failures += s.failures + e.failures + d.failures;
        }
        if (maxControllers == 1)
            break;
    }
    std::printf("\nfailures (corvane/echo/direct per row): %ld in all\n", failures);
    return failures == 0 ? 0 : 1;
}
