// Command round trips to simulated controllers through corvane's Commands stream, measured against what the
// server cannot do without: a gRPC round trip (a bare echo of the same method, command_echo) plus a TCP round
// trip to the controller (direct, without the server). Prints latency (median, 99th percentile) for one stream
// and throughput for several concurrent streams spread over one or several controllers, each with its floor and
// the goal it is held to.
//
//   command_bench --server 10.77.0.1:23 --echo 10.77.0.1:50051 --controllers 10.77.0.11,... [--seconds 3]
//                 [--runs N] [--only latency|throughput]
//
// The machine the benchmark runs on is shared and its load changes from second to second: each figure is
// measured in short slices that take turns (corvane, echo, direct, corvane, ...), so that all three see the same
// load. With several runs, the medians over the runs follow.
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
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The length of one slice of a figure.
constexpr double SliceSeconds = 0.5;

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
    int runs = 1;
    std::string only; // "latency" or "throughput": that part alone
};

using Factory = std::function<std::unique_ptr<Client>(const std::string &address)>;

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

int slices(double seconds)
{
    return std::max(1, int(seconds / SliceSeconds + 0.5));
}

struct Latency
{
    double median = 0;
    double p99 = 0;
    size_t samples = 0;
    long failures = 0;
};

// Latency of sequential round trips on one stream each of corvane, the echo and a direct connection, in
// microseconds; the three take turns in slices.
std::vector<Latency> latencies(const std::vector<Factory> &kinds, const std::string &address, double seconds)
{
    std::vector<Latency> results(kinds.size());
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::vector<double>> samples(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) {
        clients.push_back(kinds[k](address));
        if (!clients[k]->opened())
            results[k].failures = 1;
        for (int i = 0; i < 50 && results[k].failures == 0; ++i)
            clients[k]->roundTrip(); // warm-up
    }
    const int count = slices(seconds);
    const auto slice = std::chrono::duration<double>(seconds / count);
    for (int s = 0; s < count; ++s) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (results[k].failures != 0)
                continue;
            const auto end = Clock::now() + slice;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (!clients[k]->roundTrip()) {
                    results[k].failures = 1;
                    break;
                }
                samples[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
        results[k].median = percentile(samples[k], 0.5);
        results[k].p99 = percentile(samples[k], 0.99);
        results[k].samples = samples[k].size();
    }
    return results;
}

struct Throughput
{
    double perSecond = 0;
    long failures = 0; // streams that did not open, and round trips that failed (each ends its stream's run)
};

// Round trips per second of several ways at once, each with `streams[k]` concurrent streams spread over as many
// controllers as `controllers[k]`; the ways take turns in slices.
std::vector<Throughput> throughputs(const std::vector<Factory> &kinds, const std::vector<std::string> &addresses,
                                    const std::vector<int> &streams, const std::vector<int> &controllers,
                                    double seconds)
{
    std::vector<Throughput> results(kinds.size());
    std::vector<std::vector<std::unique_ptr<Client>>> clients(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) {
        for (int i = 0; i < streams[k]; ++i) {
            auto client = kinds[k](addresses[size_t(i % controllers[k])]);
            if (client->opened())
                clients[k].push_back(std::move(client));
            else
                ++results[k].failures;
        }
    }
    const int count = slices(seconds);
    const auto slice = std::chrono::duration<double>(seconds / count);
    std::vector<long> done(kinds.size(), 0);
    std::vector<double> elapsed(kinds.size(), 0);
    for (int s = 0; s < count; ++s) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            std::atomic<long> trips{0}, failed{0};
            std::atomic<bool> stop{false};
            std::vector<std::thread> threads;
            const auto t0 = Clock::now();
            for (auto &client : clients[k]) {
                if (!client)
                    continue;
                threads.emplace_back([&, c = &client] {
                    while (!stop.load(std::memory_order_relaxed)) {
                        if ((*c)->roundTrip()) {
                            trips.fetch_add(1, std::memory_order_relaxed);
                        } else {
                            failed.fetch_add(1, std::memory_order_relaxed);
                            c->reset(); // a failed stream takes no further part
                            break;
                        }
                    }
                });
            }
            std::this_thread::sleep_for(slice);
            stop = true;
            for (auto &t : threads)
                t.join();
            elapsed[k] += std::chrono::duration<double>(Clock::now() - t0).count();
            done[k] += trips;
            results[k].failures += failed;
        }
    }
    for (size_t k = 0; k < kinds.size(); ++k)
        results[k].perSecond = elapsed[k] > 0 ? double(done[k]) / elapsed[k] : 0;
    return results;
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
        else if (key == "--runs")
            args.runs = std::max(1, std::stoi(value));
        else if (key == "--only")
            args.only = value;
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

// One throughput figure: `streams` streams over `controllers` controllers.
struct Row
{
    int streams = 0;
    int controllers = 0;
    double corvane = 0;
    double echo = 0;
    // One direct connection to each controller in use: what the controllers themselves can serve, since a
    // controller's link carries its commands one at a time.
    double direct = 0;
    double floor = 0;
    double goal = 0; // the least share of the floor wanted; 0 for figures without a goal
};

struct Run
{
    Latency server, echo, direct;
    std::vector<Row> rows;
};

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// Latency goals: the median at most 1.25 times the floor's, the 99th percentile at most 1.5 times.
constexpr double MedianGoal = 1.25;
constexpr double P99Goal = 1.5;
// Throughput goal where the links serialise the streams: 80 % of what the controllers serve directly.
constexpr double RateGoal = 0.80;

void printLatency(const Latency &server, const Latency &echo, const Latency &direct, bool samples)
{
    std::printf("latency, one stream       median us   p99 us%s\n", samples ? "   samples  failures" : "");
    const auto row = [samples](const char *name, const Latency &l) {
        std::printf("  %-22s %9.1f %8.1f", name, l.median, l.p99);
        if (samples)
            std::printf(" %9zu %9ld", l.samples, l.failures);
        std::printf("\n");
    };
    row("through corvane", server);
    row("gRPC echo", echo);
    row("direct TCP", direct);
    const double medianFloor = echo.median + direct.median, p99Floor = echo.p99 + direct.p99;
    std::printf("  %-22s %9.1f %8.1f\n", "floor (echo + direct)", medianFloor, p99Floor);
    const double medianRatio = ratio(server.median, medianFloor), p99Ratio = ratio(server.p99, p99Floor);
    std::printf("  %-22s %9.2f %8.2f   goal <= %.2f / %.2f: %s / %s\n\n", "corvane / floor", medianRatio, p99Ratio,
                MedianGoal, P99Goal, verdict(medianRatio <= MedianGoal), verdict(p99Ratio <= P99Goal));
}

void printRows(const std::vector<Row> &rows)
{
    std::printf("throughput, round trips/s; direct: one connection per controller in use\n");
    std::printf("  streams controllers   corvane      echo    direct     floor  corvane/floor  goal\n");
    for (const Row &r : rows) {
        const double share = ratio(r.corvane, r.floor);
        std::printf("  %7d %11d %9.0f %9.0f %9.0f %9.0f %14.2f", r.streams, r.controllers, r.corvane, r.echo, r.direct,
                    r.floor, share);
        if (r.goal > 0)
            std::printf("  >= %.2f: %s", r.goal, verdict(share >= r.goal));
        std::printf("\n");
    }
}

Run measure(const Args &args, const Factory &viaServer, const Factory &echo, const Factory &direct, long &failures)
{
    Run run;
    if (args.only.empty() || args.only == "latency") {
        const std::vector<Latency> l = latencies({viaServer, echo, direct}, args.controllers[0], args.seconds);
        run.server = l[0];
        run.echo = l[1];
        run.direct = l[2];
        failures += run.server.failures + run.echo.failures + run.direct.failures;
        printLatency(run.server, run.echo, run.direct, true);
    }
    if (!args.only.empty() && args.only != "throughput")
        return run;
    const int maxControllers = int(args.controllers.size());
    for (const int controllers : {1, std::min(8, maxControllers)}) {
        for (const int streams : {1, 8, 64}) {
            Row r;
            r.streams = streams;
            r.controllers = controllers;
            const int inUse = std::min(streams, controllers);
            const std::vector<Throughput> t = throughputs({viaServer, echo, direct}, args.controllers,
                                                          {streams, streams, inUse}, {controllers, controllers, inUse},
                                                          args.seconds);
            r.corvane = t[0].perSecond;
            r.echo = t[1].perSecond;
            r.direct = t[2].perSecond;
            // A stream per controller waits for gRPC and the controller in turn; more streams than controllers
            // overlap their gRPC round trips with the controller's work for the others, so the slower of the two
            // bounds them.
            r.floor = streams <= controllers ? floorRate(r.echo, r.direct) : std::min(r.echo, r.direct);
            r.goal = streams > controllers ? RateGoal : 0;
            const long rowFailures = t[0].failures + t[1].failures + t[2].failures;
            if (rowFailures != 0)
                std::printf("  %d streams over %d controllers: failures corvane/echo/direct %ld/%ld/%ld\n", streams,
                            controllers, t[0].failures, t[1].failures, t[2].failures);
            failures += rowFailures;
            run.rows.push_back(r);
        }
        if (maxControllers == 1)
            break;
    }
    printRows(run.rows);
    return run;
}

// The median of each figure over the runs.
void printMedians(const Args &args, const std::vector<Run> &runs)
{
    std::printf("\n== median of %zu runs\n\n", runs.size());
    const auto medianOf = [&](auto field) {
        std::vector<double> values;
        for (const Run &run : runs)
            values.push_back(field(run));
        return median(values);
    };
    if (args.only.empty() || args.only == "latency") {
        Latency server, echo, direct;
        server.median = medianOf([](const Run &r) { return r.server.median; });
        server.p99 = medianOf([](const Run &r) { return r.server.p99; });
        echo.median = medianOf([](const Run &r) { return r.echo.median; });
        echo.p99 = medianOf([](const Run &r) { return r.echo.p99; });
        direct.median = medianOf([](const Run &r) { return r.direct.median; });
        direct.p99 = medianOf([](const Run &r) { return r.direct.p99; });
        printLatency(server, echo, direct, false);
    }
    if (runs.front().rows.empty())
        return;
    std::vector<Row> rows = runs.front().rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].corvane = medianOf([i](const Run &r) { return r.rows[i].corvane; });
        rows[i].echo = medianOf([i](const Run &r) { return r.rows[i].echo; });
        rows[i].direct = medianOf([i](const Run &r) { return r.rows[i].direct; });
        rows[i].floor = medianOf([i](const Run &r) { return r.rows[i].floor; });
    }
    printRows(rows);
}

} // namespace

int main(int argc, char **argv)
{
    const Args args = parse(argc, argv);
    if (args.server.empty() || args.echo.empty() || args.controllers.empty()) {
        std::fprintf(stderr, "usage: command_bench --server HOST:PORT --echo HOST:PORT --controllers IP[,IP...] "
                             "[--seconds S] [--runs N] [--only latency|throughput]\n");
        return 2;
    }
    const auto channel = grpc::CreateChannel(args.server, grpc::InsecureChannelCredentials());
    const auto echoChannel = grpc::CreateChannel(args.echo, grpc::InsecureChannelCredentials());
    const Factory viaServer = [&](const std::string &a) { return std::make_unique<ServerClient>(channel, a); };
    const Factory echo = [&](const std::string &a) { return std::make_unique<ServerClient>(echoChannel, a); };
    const Factory direct = [](const std::string &a) { return std::make_unique<DirectClient>(a); };
    long failures = 0;

    std::printf("command round trips, %.1f s per figure and way, in %d slices taking turns; "
                "floor = gRPC echo + direct TCP\n",
                args.seconds, slices(args.seconds));
    std::vector<Run> runs;
    for (int i = 0; i < args.runs; ++i) {
        std::printf("\n== run %d of %d\n\n", i + 1, args.runs);
        std::fflush(stdout);
        runs.push_back(measure(args, viaServer, echo, direct, failures));
        std::fflush(stdout);
    }
    if (runs.size() > 1)
        printMedians(args, runs);
    std::printf("\nfailures: %ld in all\n", failures);
    return failures == 0 ? 0 : 1;
}
