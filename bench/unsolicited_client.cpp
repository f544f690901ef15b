// The receiving end of the unsolicited-data benchmark: one UnsolicitedData stream, read as fast as it comes, its
// messages counted. Driven over standard input by bench/unsolicited_bench.py, one request a line:
//
//   count   prints "<messages so far> <arrival time of the last one>" (CLOCK_MONOTONIC seconds, the clock of
//           Python's time.monotonic)
//   quit    cancels the stream and ends
//
// With --expect N it instead reads N messages, prints "<N> <seconds from the first to the last>" and ends: the
// ceiling of one gRPC stream, measured against command_echo.
//
//   unsolicited_client --server HOST:PORT --address ADDRESS [--type 1] [--expect N]
#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    std::string server, address;
    int type = 1;
    long expect = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--server")
            server = value;
        else if (key == "--address")
            address = value;
        else if (key == "--type")
            type = std::atoi(value.c_str());
        else if (key == "--expect")
            expect = std::atol(value.c_str());
    }
    if (server.empty() || address.empty()) {
        std::fprintf(stderr, "usage: unsolicited_client --server HOST:PORT --address ADDRESS [--type 1] [--expect N]\n");
        return 2;
    }

    const auto stub = Rpc::Corvane::NewStub(grpc::CreateChannel(server, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.AddMetadata("address", address);
    if (expect > 0)
        context.AddMetadata("count", std::to_string(expect));
    Rpc::UnsolicitedDataRequest request;
    request.set_type(type);
    const auto stream = stub->UnsolicitedData(&context, request);

    if (expect > 0) {
        Rpc::UnsolicitedDataResponse message;
        long got = 0;
        double first = 0;
        while (got < expect && stream->Read(&message)) {
            if (got++ == 0)
                first = monotonicSeconds();
        }
        std::printf("%ld %.6f\n", got, monotonicSeconds() - first);
        stream->Finish();
        return got == expect ? 0 : 1;
    }

    // The stream's headers come once the subscription is in place.
    stream->WaitForInitialMetadata();
    std::atomic<long> count{0};
    std::atomic<double> last{0};
    std::thread reader([&] {
        Rpc::UnsolicitedDataResponse message;
        while (stream->Read(&message)) {
            last.store(monotonicSeconds(), std::memory_order_relaxed);
            count.fetch_add(1, std::memory_order_release);
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "count") {
            const long n = count.load(std::memory_order_acquire);
            std::printf("%ld %.6f\n", n, last.load(std::memory_order_relaxed));
            std::fflush(stdout);
        }
    }
    context.TryCancel();
    reader.join();
    stream->Finish();
    return 0;
}
