#pragma once

// What the command benchmarks share: one command round trip at a time through corvane's Commands stream, and the
// percentiles of their latencies.

#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string Command = "MG 1";

// One way of sending a command and waiting for its whole reply.
class Client
{
public:
    virtual ~Client() = default;
    // Whether the stream or connection opened; one that did not is a failure of the figure.
    bool opened() const { return ok; }
    virtual bool roundTrip() = 0;

protected:
    bool ok = false;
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
};


double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace
