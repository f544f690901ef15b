#include "corvaneservice.h"

#include "bytes.h"
#include "commandreactor.h"
#include "controller.h"
#include "dhcpserver.h"
#include "mdns.h"
#include "progressreactor.h"
#include "unsolicitedreactor.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <QDebug>
#include <QMutexLocker>
#include <QSettings>
#include <QTimer>

namespace {

const char *const ServerAddress = "0.0.0.0:23";
const char *const ServerVersion = "2.4.0";
// How long the end of an address's last Commands stream waits for other holders to let its Controller go.
constexpr int ControllerReleaseTries = 10;
constexpr int ControllerReleaseSleepMs = 10;
// How long the stop lets the calls under way go on before gRPC cancels them.
constexpr std::chrono::milliseconds StopGrace{1000};
// What Error answers for an address that names no kind of link (neither a serial port, a card device, an IPv4
// address nor a host name that resolves, or no text at all): its Controller has no link to ask.
const char *const NoLinkError = "Unknown controller address";

} // namespace

std::shared_ptr<Controller> CorvaneService::newController(const std::string &address)
{
    {
        std::lock_guard lock(controllersMutex);
        ++liveControllers;
    }
    return Controller::share(address, Connection::create, [this] {
        std::lock_guard lock(controllersMutex);
        if (--liveControllers == 0)
            controllerEnded.notify_all();
    });
}

CorvaneService::CorvaneService(DhcpServer *dhcpServer, Mdns *mdns) : dhcpServer(dhcpServer), mdns(mdns)
{
}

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
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", 10000);
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    // gRPC shares the port with any other process that asks for it (SO_REUSEPORT), and the system then spreads
    // new clients over both servers, each with a registry of its own: a taken port must fail the start instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    server = builder.BuildAndStart();
    if (!server) {
        qCritical() << "Failed to start server!";
        return;
    }
    server->GetHealthCheckService()->SetServingStatus(true);
    stopWanted.acquire();
    shutDown();
}

void CorvaneService::stop()
{
    stopWanted.release();
}

void CorvaneService::shutDown()
{
    // Streams that open from now on are refused, and every open one ends with a status.
    streams.endAll();
    // No new calls; those under way get a moment to finish before gRPC cancels them. This returns once every call
    // is through, also those that wait in a controller's queue.
    server->Shutdown(std::chrono::system_clock::now() + StopGrace);
    // Every stream's end has run: its subscriptions withdrawn and its share of its Controller let go.
    streams.waitUntilEmpty();
    // Whatever the registry still holds goes as at the end of an address's last stream; each Controller ends its
    // link in the link's own thread, which says goodbye to its controller on the way.
    std::map<std::string, std::shared_ptr<Controller>> released;
    {
        std::lock_guard lock(controllersMutex);
        released.swap(controllers);
    }
    released.clear();
    std::unique_lock lock(controllersMutex);
    controllerEnded.wait(lock, [this] { return liveControllers == 0; });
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

void CorvaneService::releaseStream(const std::string &address)
{
    {
        std::lock_guard lock(controllersMutex);
        if (--streamCounts[address] != 0)
            return;
    }
    tryRelease(address, 0);
}

void CorvaneService::tryRelease(const std::string &address, int attempt)
{
    // Holders that still have the Controller after the last look keep it (and its open link) until they end;
    // the registry forgets it.
    std::shared_ptr<Controller> released;
    {
        std::lock_guard lock(controllersMutex);
        // A stream that opened meanwhile counts at once and keeps the Controller: the release ends.
        if (streamCounts[address] != 0)
            return;
        const auto entry = controllers.find(address);
        if (entry == controllers.end())
            return;
        if (entry->second.use_count() > 1 && attempt < ControllerReleaseTries) {
            QMetaObject::invokeMethod(
                static_cast<QObject *>(this),
                [this, address, attempt] {
                    QTimer::singleShot(ControllerReleaseSleepMs, static_cast<QObject *>(this),
                                       [this, address, attempt] { tryRelease(address, attempt + 1); });
                },
                Qt::QueuedConnection);
            return;
        }
        released = std::move(entry->second);
        controllers.erase(entry);
    }
    // When the registry held the last share, the Controller ends now, on a thread of its own.
}

grpc::ServerUnaryReactor *CorvaneService::inMainThread(grpc::CallbackServerContext *context,
                                                       std::function<void()> fill)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    QMetaObject::invokeMethod(
        static_cast<QObject *>(this),
        [reactor, fill = std::move(fill)] {
            fill();
            reactor->Finish(grpc::Status::OK);
        },
        Qt::QueuedConnection);
    return reactor;
}

template <typename Fill>
grpc::ServerUnaryReactor *CorvaneService::onController(grpc::CallbackServerContext *context, Fill fill)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    std::shared_ptr<Controller> controller = this->controller(controllerAddress(context));
    if (!controller) {
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
    // The call waits in the Controller's queue, not on a thread: a controller busy for minutes holds up its own
    // callers only, however many there are.
    Controller &target = *controller;
    target.post([reactor, controller = std::move(controller), fill = std::move(fill)] {
        {
            QMutexLocker lock(&controller->mutex);
            fill(controller->connection, *controller);
        }
        controller->afterJob([reactor] { reactor->Finish(grpc::Status::OK); });
    });
    return reactor;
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
                                                    const google::protobuf::Empty *,
                                                    Rpc::AddressesResponse *response)
{
    // The listing waits for the discovery answers in the main thread.
    return inMainThread(context, [response] {
        const QList<AddressInfo> available = Connection::availableAddresses();
        for (const AddressInfo &info : available) {
            Rpc::AddressInfo *entry = response->add_addresses();
            entry->set_address(info.address.toStdString());
            entry->set_model(info.model.toStdString());
            entry->set_serial(info.serial);
            entry->set_adaptername(info.adapterName.toStdString());
            entry->set_adapteraddress(info.adapterAddress.toStdString());
            entry->set_reachable(info.reachable);
        }
    });
}

grpc::ServerUnaryReactor *CorvaneService::IpRequests(grpc::CallbackServerContext *context,
                                                     const google::protobuf::Empty *,
                                                     Rpc::IpRequestsResponse *response)
{
    return inMainThread(context, [this, response] {
        const QList<IpRequest> requests = dhcpServer->ipRequests();
        for (const IpRequest &request : requests) {
            Rpc::IpRequest *entry = response->add_iprequests();
            entry->set_mac(request.mac.toStdString());
            entry->set_product(request.product.toStdString());
            entry->set_serial(request.serial);
            entry->set_interfacename(request.interfaceName.toStdString());
            entry->set_interfaceip(request.interfaceIp.toStdString());
        }
    });
}

grpc::ServerUnaryReactor *CorvaneService::AssignIp(grpc::CallbackServerContext *context,
                                                   const Rpc::AssignIpRequest *request,
                                                   Rpc::AssignIpResponse *response)
{
    return inMainThread(context, [this, request, response] {
        const QString mac = QString::fromStdString(request->mac());
        const QString ip = QString::fromStdString(request->ip());
        response->set_success(dhcpServer->assignIp(mac, ip));
    });
}

grpc::ServerUnaryReactor *CorvaneService::ListServers(grpc::CallbackServerContext *context,
                                                      const google::protobuf::Empty *,
                                                      Rpc::ListServersResponse *response)
{
    return inMainThread(context, [this, response] {
        for (auto entry = mdns->services.cbegin(); entry != mdns->services.cend(); ++entry) {
            Rpc::Server *server = response->add_servers();
            server->set_name(entry.key().toStdString());
            server->set_address(entry.value().toString().toStdString());
        }
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetPublished(grpc::CallbackServerContext *context,
                                                       const Rpc::SetPublishedRequest *request,
                                                       google::protobuf::Empty *)
{
    return inMainThread(context, [this, request] {
        const QByteArray name = bytesOf(request->name());
        const bool published = request->published();
        mdns->setPublished(published, name);
        // Both keys on every call; a settings object of its own, written when it closes.
        QSettings settings;
        settings.setValue("published", published);
        settings.setValue("name", name);
    });
}

grpc::ServerUnaryReactor *CorvaneService::Published(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *,
                                                    Rpc::PublishedResponse *response)
{
    return inMainThread(context, [this, response] { response->set_published(mdns->provider != nullptr); });
}

grpc::ServerUnaryReactor *CorvaneService::Name(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                               Rpc::NameResponse *response)
{
    return inMainThread(context, [this, response] {
        response->set_name(QString::fromUtf8(mdns->service.name()).toStdString());
    });
}

grpc::ServerUnaryReactor *CorvaneService::Type(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                               Rpc::TypeResponse *response)
{
    // A link that is not connected has no type to tell.
    return onController(context, [response](Connection *link, Controller &) {
        if (link && link->isConnected())
            response->set_type(link->type());
    });
}

grpc::ServerUnaryReactor *CorvaneService::Connected(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *, Rpc::ConnectedResponse *response)
{
    return onController(context, [response](Connection *link, Controller &) {
        response->set_connected(link && link->isConnected());
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetBaud(grpc::CallbackServerContext *context,
                                                  const Rpc::SetBaudRequest *request, Rpc::SetBaudResponse *response)
{
    return onController(context, [request, response](Connection *link, Controller &) {
        response->set_success(link && link->setBaudRate(qulonglong(request->baudrate())));
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetTimeout(grpc::CallbackServerContext *context,
                                                     const Rpc::SetTimeoutRequest *request,
                                                     Rpc::SetTimeoutResponse *response)
{
    return onController(context, [request, response](Connection *link, Controller &) {
        response->set_success(link && link->setTimeout(qulonglong(request->timeout())));
    });
}

grpc::ServerUnaryReactor *CorvaneService::Error(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                                Rpc::ErrorResponse *response)
{
    return onController(context, [response](Connection *link, Controller &) {
        response->set_error((link ? link->errorString() : QString::fromLatin1(NoLinkError)).toStdString());
    });
}

grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *CorvaneService::Commands(
    grpc::CallbackServerContext *context)
{
    auto *reactor = new CommandReactor(this, controllerAddress(context));
    if (reactor->address.empty()) {
        reactor->finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Address not found in metadata!"));
        return reactor;
    }
    if (!streams.add(reactor, [reactor] { reactor->stop(); })) {
        reactor->finish(OpenStreams::stopping());
        return reactor;
    }
    openStream(reactor);
    return reactor;
}

void CorvaneService::openStream(CommandReactor *reactor)
{
    const std::string &address = reactor->address;
    std::shared_ptr<Controller> current;
    {
        std::lock_guard lock(controllersMutex);
        // Counted from the start, so that the end of the address's last other stream meanwhile does not let go of
        // the Controller that this opening finds.
        ++streamCounts[address];
        reactor->counted = true;
        std::deque<CommandReactor *> &waiting = openings[address];
        waiting.push_back(reactor);
        // The opening under way starts this one when it is through.
        if (waiting.size() > 1)
            return;
        const auto entry = controllers.find(address);
        if (entry != controllers.end())
            current = entry->second;
    }
    startOpening(address, std::move(current));
}

void CorvaneService::startOpening(const std::string &address, std::shared_ptr<Controller> current)
{
    if (!current) {
        replaceController(address);
        return;
    }
    // The connection test waits for whatever runs on that controller, and may probe it; a link that lost its
    // controller is replaced by a freshly opened one.
    Controller &target = *current;
    target.post([this, address, current] {
        bool connected;
        {
            QMutexLocker lock(&current->mutex);
            connected = current->connection && current->connection->isConnected();
        }
        if (connected)
            finishOpening(address, nullptr);
        else
            replaceController(address);
    });
}

void CorvaneService::replaceController(const std::string &address)
{
    std::shared_ptr<Controller> replacement = newController(address);
    Controller &target = *replacement;
    target.post([this, address, replacement] { finishOpening(address, replacement); });
}

void CorvaneService::finishOpening(const std::string &address, std::shared_ptr<Controller> replacement)
{
    CommandReactor *reactor;
    std::shared_ptr<Controller> old;
    std::shared_ptr<Controller> next;
    bool more;
    {
        std::lock_guard lock(controllersMutex);
        if (replacement)
            old = std::exchange(controllers[address], std::move(replacement));
        std::deque<CommandReactor *> &waiting = openings[address];
        reactor = waiting.front();
        waiting.pop_front();
        more = !waiting.empty();
        if (more)
            next = controllers[address];
        else
            openings.erase(address);
    }
    // Holders of the replaced Controller keep it until they end; when the registry held its last share, it ends
    // now, on a thread of its own.
    old.reset();
    reactor->proceed(CommandReactor::Step::Read);
    if (more)
        startOpening(address, std::move(next));
}

grpc::ServerWriteReactor<Rpc::ProgressResponse> *CorvaneService::Progress(grpc::CallbackServerContext *context,
                                                                          const google::protobuf::Empty *)
{
    const std::string address = controllerAddress(context);
    return new ProgressReactor(context, address, controller(address), streams);
}

grpc::ServerUnaryReactor *CorvaneService::SetProgram(grpc::CallbackServerContext *context,
                                                     const Rpc::SetProgramRequest *request,
                                                     Rpc::SetProgramResponse *response)
{
    return onController(context, [request, response](Connection *link, Controller &) {
        response->set_success(link && link->downloadProgram(bytesOf(request->command()), bytesOf(request->program()),
                                                             bytesOf(request->insert())));
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetArray(grpc::CallbackServerContext *context,
                                                   const Rpc::SetArrayRequest *request,
                                                   Rpc::SetArrayResponse *response)
{
    return onController(context, [request, response](Connection *link, Controller &) {
        response->set_success(link && link->downloadArray(bytesOf(request->name()), bytesOf(request->array()),
                                                          qulonglong(request->start()), qulonglong(request->end())));
    });
}

grpc::ServerUnaryReactor *CorvaneService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                           const Rpc::FirmwareDownloadRequest *request,
                                                           Rpc::FirmwareDownloadResponse *response)
{
    return onController(context, [request, response](Connection *link, Controller &) {
        response->set_success(link && link->downloadFirmware(bytesOf(request->firmware()), request->enhanced()));
    });
}

grpc::ServerUnaryReactor *CorvaneService::IsSubscribed(grpc::CallbackServerContext *context,
                                                       const Rpc::IsSubscribedRequest *request,
                                                       Rpc::IsSubscribedResponse *response)
{
    return onController(context, [peer = context->peer(), request, response](Connection *, Controller &controller) {
        auto entry = controller.peerTypes.find(peer);
        if (entry == controller.peerTypes.end())
            entry = controller.peerTypes.insert(peer, 0);
        response->set_subscribed(request->type() == entry.value());
    });
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *CorvaneService::UnsolicitedData(
    grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request)
{
    const std::string address = controllerAddress(context);
    return new UnsolicitedDataReactor(context, address, controller(address), request->type(), streams);
}
