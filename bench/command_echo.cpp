// The floor under the command benchmark: a bare gRPC server of the same library and the same Commands method,
// whose reactor answers every request at once with the request's own command bytes. No controller, no link, no
// thread hand-over: what is left is gRPC itself.
//
//   command_echo --listen 0.0.0.0:50051
#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

namespace {

class EchoReactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    EchoReactor() { StartRead(&request); }

    void OnReadDone(bool ok) override
    {
        if (!ok) {
            Finish(grpc::Status::CANCELLED);
            return;
        }
        response.set_response(request.command());
        StartWrite(&response);
    }
    void OnWriteDone(bool ok) override
    {
        if (ok)
            StartRead(&request);
        else
            Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

private:
    Rpc::CommandRequest request;
    Rpc::CommandResponse response;
};

class EchoService : public Rpc::Corvane::CallbackService
{
    grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *Commands(grpc::CallbackServerContext *) override
    {
        return new EchoReactor();
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::string(argv[1]) != "--listen") {
        std::fprintf(stderr, "usage: command_echo --listen HOST:PORT\n");
        return 2;
    }
    EchoService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(argv[2], grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    // The same keep-alive as the server under test.
    builder.AddChannelArgument("grpc.keepalive_time_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", 10000);
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "command_echo: cannot listen on %s\n", argv[2]);
        return 1;
    }
    server->Wait();
    return 0;
}
