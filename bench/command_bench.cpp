// Command round trips to simulated controllers, through corvane's Commands stream and directly over TCP to the
// same controllers, so the two can be compared in one run. Prints latency (median, 99th percentile) for one
// stream and throughput for several concurrent streams spread over one or several controllers.
//
//   command_bench --server 10.77.0.1:23 --controllers 10.77.0.11,10.77.0.12,... [--seconds 3]
#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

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

using Clock = std::chrono::steady_clock;
const std::string Command = "MG 1";

// One way of sending a command and waiting for its whole reply.
class Client
{
public:
    virtual ~Client() = default;
    virtual bool roundTrip() = 0;
};

class ServerClient : public Client
{
public:
    ServerClient(const std::shared_ptr<grpc::Channel> &channel, const std::string &address)
        : stub(Rpc::Corvane::NewStub(channel))
    {
        context.AddMetadata("address", address);
        stream = stub->Commands(&context);
        Rpc::CommandRequest greeting;
        Rpc::CommandResponse reply;
        ok = stream->Write(greeting) && stream->Read(&reply);
        request.set_command(Command);
        request.set_terminator("\r");
        request.set_timeout(2000);
    }
    ~ServerClient() override
    {
        stream->WritesDone();
        context.TryCancel();
        stream->Finish();
    }
    bool roundTrip() override
    {
        Rpc::CommandResponse reply;
        return ok && stream->Write(request) && stream->Read(&reply) && !reply.response().empty();
    }

private:
    std::unique_ptr<Rpc::Corvane::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<Rpc::CommandRequest, Rpc::CommandResponse>> stream;
    Rpc::CommandRequest request;
    bool ok = false;
};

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
    bool ok = false;
};

struct Args
{
    std::string server;
    std::vector<std::string> controllers;
    double seconds = 3;
};

using Factory = std::function<std::unique_ptr<Client>(const std::string &address)>;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Latency of sequential round trips on one stream, in microseconds: {median, p99, count}.
std::vector<double> latency(const Factory &make, const std::string &address, double seconds)
{
    auto client = make(address);
    for (int i = 0; i < 50; ++i)
        client->roundTrip(); // warm-up
    std::vector<double> samples;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!client->roundTrip())
            break;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return {percentile(samples, 0.5), percentile(samples, 0.99), double(samples.size())};
}

// Round trips per second with `streams` concurrent streams spread over `controllers` controllers.
double throughput(const Factory &make, const std::vector<std::string> &addresses, int streams, int controllers,
                  double seconds, long *failures)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < streams; ++i)
        clients.push_back(make(addresses[size_t(i % controllers)]));
    std::atomic<long> done{0}, failed{0};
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
    *failures = failed;
    return double(done) / elapsed;
}

Args parse(int argc, char **argv)
{
    Args args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--server")
            args.server = value;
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
    if (args.server.empty() || args.controllers.empty()) {
        std::fprintf(stderr, "usage: command_bench --server HOST:PORT --controllers IP[,IP...] [--seconds S]\n");
        return 2;
    }
    const auto channel = grpc::CreateChannel(args.server, grpc::InsecureChannelCredentials());
    const Factory viaServer = [&](const std::string &a) { return std::make_unique<ServerClient>(channel, a); };
    const Factory direct = [](const std::string &a) { return std::make_unique<DirectClient>(a); };

    std::printf("command round trips, %.1f s per figure\n\n", args.seconds);
    const auto ls = latency(viaServer, args.controllers[0], args.seconds);
    const auto ld = latency(direct, args.controllers[0], args.seconds);
    std::printf("latency, one stream     median us   p99 us   samples\n");
    std::printf("  through corvane       %9.1f %8.1f %9.0f\n", ls[0], ls[1], ls[2]);
    std::printf("  direct TCP            %9.1f %8.1f %9.0f\n", ld[0], ld[1], ld[2]);
    std::printf("  ratio server/direct   %9.2f %8.2f\n\n", ld[0] > 0 ? ls[0] / ld[0] : 0, ld[1] > 0 ? ls[1] / ld[1] : 0);

    std::printf("throughput               streams controllers   corvane/s   direct/s   ratio  failures\n");
    const int maxControllers = int(args.controllers.size());
    for (const int controllers : {1, std::min(8, maxControllers)}) {
        for (const int streams : {1, 8, 64}) {
            long fs = 0, fd = 0;
            const double s = throughput(viaServer, args.controllers, streams, controllers, args.seconds, &fs);
            const double d = throughput(direct, args.controllers, streams, controllers, args.seconds, &fd);
            std::printf("                         %7d %11d %11.0f %10.0f %7.2f  %ld/%ld\n", streams, controllers, s, d,
                        d > 0 ? s / d : 0, fs, fd);
        }
        if (maxControllers == 1)
            break;
    }
    return 0;
}
