#include "corvaneservice.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <QDebug>

namespace {

const char *const ServerAddress = "0.0.0.0:23";
const char *const ServerVersion = "2.4.0";

// A stream that ends as soon as it opens, for methods this server does not serve (yet).
template <class Request, class Response>
class RefusedBidiReactor : public grpc::ServerBidiReactor<Request, Response>
{
public:
    explicit RefusedBidiReactor(const grpc::Status &status) { this->Finish(status); }
    void OnDone() override { delete this; }
};

template <class Response>
class RefusedWriteReactor : public grpc::ServerWriteReactor<Response>
{
public:
    explicit RefusedWriteReactor(const grpc::Status &status) { this->Finish(status); }
    void OnDone() override { delete this; }
};

grpc::Status unimplemented()
{
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

} // namespace

CorvaneService::CorvaneService() = default;

CorvaneService::~CorvaneService()
{
    wait();
    server.reset();
}

void CorvaneService::run()
{
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(ServerAddress, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    builder.AddChannelArgument("grpc.keepalive_time_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    server = builder.BuildAndStart();
    if (!server) {
        qCritical() << "Failed to start server!";
        return;
    }
    server->GetHealthCheckService()->SetServingStatus(true);
    server->Wait();
}

std::string CorvaneService::controllerAddress(grpc::CallbackServerContext *context)
{
    const auto &metadata = context->client_metadata();
    // lower_bound: of several entries with the key, the first one received.
    const auto entry = metadata.lower_bound("address");
    if (entry != metadata.end() && entry->first == "address" && !entry->second.empty())
        return std::string(entry->second.data(), entry->second.size());
    qCritical() << "No address in context!";
    return {};
}

std::shared_ptr<Controller> CorvaneService::controller(const std::string &address)
{
    std::lock_guard lock(controllersMutex);
    const auto entry = controllers.find(address);
    return entry == controllers.end() ? nullptr : entry->second;
}

grpc::ServerUnaryReactor *CorvaneService::finishUnary(grpc::CallbackServerContext *context,
                                                      const grpc::Status &status)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
}

grpc::ServerUnaryReactor *CorvaneService::Version(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *, Rpc::VersionResponse *response)
{
    response->set_version(ServerVersion);
    return finishUnary(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor *CorvaneService::Addresses(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *, Rpc::AddressesResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::IpRequests(grpc::CallbackServerContext *context,
                                                     const google::protobuf::Empty *, Rpc::IpRequestsResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::AssignIp(grpc::CallbackServerContext *context,
                                                   const Rpc::AssignIpRequest *, Rpc::AssignIpResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::ListServers(grpc::CallbackServerContext *context,
                                                      const google::protobuf::Empty *, Rpc::ListServersResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::SetPublished(grpc::CallbackServerContext *context,
                                                       const Rpc::SetPublishedRequest *, google::protobuf::Empty *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::Published(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *, Rpc::PublishedResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::Name(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                               Rpc::NameResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::Type(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                               Rpc::TypeResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::Connected(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *, Rpc::ConnectedResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::SetBaud(grpc::CallbackServerContext *context, const Rpc::SetBaudRequest *,
                                                  Rpc::SetBaudResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::SetTimeout(grpc::CallbackServerContext *context,
                                                     const Rpc::SetTimeoutRequest *, Rpc::SetTimeoutResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::Error(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                                Rpc::ErrorResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *CorvaneService::Commands(
    grpc::CallbackServerContext *)
{
    return new RefusedBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>(unimplemented());
}

grpc::ServerWriteReactor<Rpc::ProgressResponse> *CorvaneService::Progress(grpc::CallbackServerContext *,
                                                                          const google::protobuf::Empty *)
{
    return new RefusedWriteReactor<Rpc::ProgressResponse>(unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::SetProgram(grpc::CallbackServerContext *context,
                                                     const Rpc::SetProgramRequest *, Rpc::SetProgramResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::SetArray(grpc::CallbackServerContext *context,
                                                   const Rpc::SetArrayRequest *, Rpc::SetArrayResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                           const Rpc::FirmwareDownloadRequest *,
                                                           Rpc::FirmwareDownloadResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerUnaryReactor *CorvaneService::IsSubscribed(grpc::CallbackServerContext *context,
                                                       const Rpc::IsSubscribedRequest *, Rpc::IsSubscribedResponse *)
{
    return finishUnary(context, unimplemented());
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *CorvaneService::UnsolicitedData(
    grpc::CallbackServerContext *, const Rpc::UnsolicitedDataRequest *)
{
    return new RefusedWriteReactor<Rpc::UnsolicitedDataResponse>(unimplemented());
}
