// A client built on gRPC's synchronous C++ API, as many client programs are. Between calls such a client reads
// its connection only when gRPC's background poller runs (every few seconds), so it answers the server's
// keep-alive pings late. The system tests run it to see that the server keeps such clients.
//
//   sync_client --server HOST:PORT --address CONTROLLER [--second-address CONTROLLER] idle MS
//       Two connections side by side: a Commands stream left idle for MS with no call in flight, then a
//       command on it; and a connection whose only stream has ended, left idle for MS, then a fresh stream and a
//       command (to the second controller, when one is given). Prints "ok <case>" or "FAIL <case>: <why>" for
//       each; exits 0 when both are ok.
//   sync_client --server HOST:PORT --address CONTROLLER hold
//       Opens a Commands stream, an UnsolicitedData stream for messages and a Progress stream, prints "ready",
//       and then does nothing until it is killed.
#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Options
{
    std::string server;
    std::string address;
    std::string secondAddress;
    std::string mode;
    long idleMs = 6000;
};

// Each test case gets a connection of its own: channels with the same target and arguments would otherwise
// share one.
std::shared_ptr<grpc::Channel> newChannel(const std::string &server)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(server, grpc::InsecureChannelCredentials(), arguments);
}

std::string expectedReply(int value)
{
    return " " + std::to_string(value) + ".0000\r\n:";
}

// One Commands stream, greeted on opening.
class CommandStream
{
public:
    CommandStream(Rpc::Corvane::Stub &stub, const std::string &address)
    {
        context.AddMetadata("address", address);
        stream = stub.Commands(&context);
        Rpc::CommandResponse reply;
        greeted = stream->Write(Rpc::CommandRequest()) && stream->Read(&reply) && reply.response().empty();
    }

    // The reply to "MG <value>", or why there is none.
    bool command(int value, std::string *why)
    {
        Rpc::CommandRequest request;
        request.set_command("MG " + std::to_string(value));
        request.set_terminator("\r");
        request.set_timeout(2000);
        Rpc::CommandResponse reply;
        if (!greeted) {
            *why = "the stream did not open: " + end();
            return false;
        }
        if (!stream->Write(request) || !stream->Read(&reply)) {
            *why = "the stream broke: " + end();
            return false;
        }
        if (reply.response() != expectedReply(value)) {
            *why = "unexpected reply \"" + reply.response() + "\"";
            return false;
        }
        return true;
    }

    // Half-closes and returns the final status as text.
    std::string end()
    {
        if (!finished) {
            stream->WritesDone();
            Rpc::CommandResponse rest;
            while (stream->Read(&rest)) {
            }
            status = stream->Finish();
            finished = true;
        }
        return std::to_string(int(status.error_code())) + " \"" + status.error_message() + "\"";
    }

    ~CommandStream() { end(); }

private:
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<Rpc::CommandRequest, Rpc::CommandResponse>> stream;
    bool greeted = false;
    bool finished = false;
    grpc::Status status;
};

void report(const char *name, bool ok, const std::string &why, bool *allOk)
{
    if (ok)
        std::printf("ok %s\n", name);
    else
        std::printf("FAIL %s: %s\n", name, why.c_str());
    std::fflush(stdout);
    *allOk = *allOk && ok;
}

int idle(const Options &options)
{
    bool allOk = true;
    std::string openWhy, freshWhy;
    bool openOk = false, freshOk = false;
    const auto pause = std::chrono::milliseconds(options.idleMs);
    const std::string &secondAddress = options.secondAddress.empty() ? options.address : options.secondAddress;

    // An open stream, idle with no call in flight, then used again.
    std::thread openStream([&] {
        auto stub = Rpc::Corvane::NewStub(newChannel(options.server));
        CommandStream stream(*stub, options.address);
        if (!stream.command(1, &openWhy))
            return;
        std::this_thread::sleep_for(pause);
        openOk = stream.command(2, &openWhy);
    });
    // A connection without any call for a while, then a fresh stream on it.
    std::thread freshStream([&] {
        auto stub = Rpc::Corvane::NewStub(newChannel(options.server));
        {
            CommandStream first(*stub, secondAddress);
            if (!first.command(3, &freshWhy))
                return;
        }
        std::this_thread::sleep_for(pause);
        CommandStream second(*stub, secondAddress);
        freshOk = second.command(4, &freshWhy);
    });
    openStream.join();
    freshStream.join();
    report("idle-open-stream", openOk, openWhy, &allOk);
    report("idle-connection-fresh-stream", freshOk, freshWhy, &allOk);
    return allOk ? 0 : 1;
}

int hold(const Options &options)
{
    auto stub = Rpc::Corvane::NewStub(newChannel(options.server));
    CommandStream commands(*stub, options.address);
    std::string why;
    if (!commands.command(5, &why)) {
        std::printf("FAIL commands: %s\n", why.c_str());
        return 1;
    }

    grpc::ClientContext unsolicitedContext;
    unsolicitedContext.AddMetadata("address", options.address);
    Rpc::UnsolicitedDataRequest request;
    request.set_type(1);
    auto unsolicited = stub->UnsolicitedData(&unsolicitedContext, request);
    // The server sends its headers once the subscription is in place.
    unsolicited->WaitForInitialMetadata();

    grpc::ClientContext progressContext;
    progressContext.AddMetadata("address", options.address);
    auto progress = stub->Progress(&progressContext, google::protobuf::Empty());
    progress->WaitForInitialMetadata();

    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

bool parse(int argc, char **argv, Options *options)
{
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string key = argv[i];
        if (key == "--server")
            options->server = argv[i + 1];
        else if (key == "--address")
            options->address = argv[i + 1];
        else if (key == "--second-address")
            options->secondAddress = argv[i + 1];
        else
            return false;
    }
    if (i >= argc)
        return false;
    options->mode = argv[i];
    if (options->mode == "idle" && i + 1 < argc)
        options->idleMs = std::atol(argv[i + 1]);
    return !options->server.empty() && !options->address.empty();
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: sync_client --server HOST:PORT --address CONTROLLER idle MS | hold\n");
        return 2;
    }
    if (options.mode == "idle")
        return idle(options);
    if (options.mode == "hold")
        return hold(options);
    std::fprintf(stderr, "unknown mode %s\n", options.mode.c_str());
    return 2;
}
