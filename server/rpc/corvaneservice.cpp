#include "corvaneservice.h"

#include "blockingwork.h"
#include "bytes.h"
#include "commandreactor.h"
#include "controller.h"
#include "dhcpserver.h"
#include "linkcall.h"
#include "mdns.h"
#include "progressreactor.h"
#include "unsolicitedreactor.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>

namespace {

const char *const ServerAddress = "0.0.0.0:23";
const char *const ServerVersion = "2.4.0";
// How long the end of an address's last Commands stream waits for other holders to let its Controller go.
constexpr int ControllerReleaseTries = 10;
constexpr unsigned long ControllerReleaseSleepMs = 10;
// How long the stop lets the calls under way go on before gRPC cancels them.
constexpr std::chrono::milliseconds StopGrace{1000};
// What Error answers for an address that names no kind of link (neither a serial port, a card device, an IPv4
// address nor a host name that resolves): its Controller has no link to ask.
const char *const NoLinkError = "Unknown controller address";

} // namespace

std::shared_ptr<Controller> CorvaneService::newController(const std::string &address)
{
    {
        std::lock_guard lock(controllersMutex);
        ++liveControllers;
    }
    // The end of a Controller waits for its thread, and the link says goodbye to the controller on the way (which
    // waits for the controller's answers): when the last share goes on one of gRPC's threads or in the
    // Controller's own thread (a command that held it), the end is handed to a thread that may wait.
    const auto end = [this](Controller *controller) {
        delete controller;
        std::lock_guard lock(controllersMutex);
        if (--liveControllers == 0)
            controllerEnded.notify_all();
    };
    return std::shared_ptr<Controller>(new Controller(address), [end](Controller *controller) {
        const QCoreApplication *app = QCoreApplication::instance();
        if (onBlockingThread() || (app && QThread::currentThread() == app->thread()))
            end(controller);
        else
            runBlocking([end, controller] { end(controller); });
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
    // is through, also those that wait for a controller.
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
    // A stream that opens meanwhile counts at once and keeps the Controller: the release then ends.
    for (int attempt = 0; attempt < ControllerReleaseTries; ++attempt) {
        {
            std::lock_guard lock(controllersMutex);
            if (streamCounts[address] != 0)
                return;
            const auto entry = controllers.find(address);
            if (entry == controllers.end() || entry->second.use_count() <= 1)
                break;
        }
        QThread::msleep(ControllerReleaseSleepMs);
    }
    // Holders that still have the Controller keep it (and its open link) until they end; the registry forgets it.
    std::shared_ptr<Controller> released;
    {
        std::lock_guard lock(controllersMutex);
        if (streamCounts[address] != 0)
            return;
        const auto entry = controllers.find(address);
        if (entry == controllers.end())
            return;
        released = std::move(entry->second);
        controllers.erase(entry);
    }
    // When the registry held the last share, the Controller ends here, its thread waited for outside the lock.
}

grpc::ServerUnaryReactor *CorvaneService::finishLater(grpc::CallbackServerContext *context,
                                                      std::function<void()> fill)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    runBlocking([reactor, fill = std::move(fill)] {
        fill();
        reactor->Finish(grpc::Status::OK);
    });
    return reactor;
}

template <typename Result, typename Operation>
Result CorvaneService::onLink(grpc::CallbackServerContext *context, Result fallback, Operation operation)
{
    const std::shared_ptr<Controller> controller = this->controller(controllerAddress(context));
    Connection *link = controller ? controller->connection : nullptr;
    if (!link)
        return fallback;
    return controller->call([&] { return operation(link); });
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
    // The listing runs in the main thread, where the service object lives, and waits there for the discovery
    // answers: off gRPC's threads.
    return finishLater(context, [=, this] {
        const QList<AddressInfo> available =
            callIn(static_cast<QObject *>(this), [] { return Connection::availableAddresses(); });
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
    // The responder's main-thread calls wait for the main thread: off gRPC's threads.
    return finishLater(context, [=, this] {
        const QList<IpRequest> requests = callIn(dhcpServer, [this] { return dhcpServer->ipRequests(); });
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
    return finishLater(context, [=, this] {
        const QString mac = QString::fromStdString(request->mac());
        const QString ip = QString::fromStdString(request->ip());
        response->set_success(callIn(dhcpServer, [this, &mac, &ip] { return dhcpServer->assignIp(mac, ip); }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::ListServers(grpc::CallbackServerContext *context,
                                                      const google::protobuf::Empty *,
                                                      Rpc::ListServersResponse *response)
{
    // Every use of the mDNS publisher is a wait for the main thread: off gRPC's threads.
    return finishLater(context, [=, this] {
        callIn(mdns, [this, response] {
            for (auto entry = mdns->services.cbegin(); entry != mdns->services.cend(); ++entry) {
                Rpc::Server *server = response->add_servers();
                server->set_name(entry.key().toStdString());
                server->set_address(entry.value().toString().toStdString());
            }
        });
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetPublished(grpc::CallbackServerContext *context,
                                                       const Rpc::SetPublishedRequest *request,
                                                       google::protobuf::Empty *)
{
    return finishLater(context, [=, this] {
        const QByteArray name = bytesOf(request->name());
        const bool published = request->published();
        callIn(mdns, [this, published, &name] { mdns->setPublished(published, name); });
        // Both keys on every call; a settings object of this thread's own, written when it closes.
        QSettings settings;
        settings.setValue("published", published);
        settings.setValue("name", name);
    });
}

grpc::ServerUnaryReactor *CorvaneService::Published(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *,
                                                    Rpc::PublishedResponse *response)
{
    return finishLater(context, [=, this] {
        response->set_published(callIn(mdns, [this] { return mdns->provider != nullptr; }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::Name(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                               Rpc::NameResponse *response)
{
    return finishLater(context, [=, this] {
        const QByteArray name = callIn(mdns, [this] { return mdns->service.name(); });
        response->set_name(QString::fromUtf8(name).toStdString());
    });
}

grpc::ServerUnaryReactor *CorvaneService::Type(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                               Rpc::TypeResponse *response)
{
    return finishLater(context, [=, this] {
        int type = Connection::Unknown;
        if (const std::shared_ptr<Controller> controller = this->controller(controllerAddress(context))) {
            const bool connected = controller->isConnected();
            if (connected) {
                QMutexLocker lock(&controller->mutex);
                type = controller->connection->type();
            }
        }
        response->set_type(type);
    });
}

grpc::ServerUnaryReactor *CorvaneService::Connected(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *, Rpc::ConnectedResponse *response)
{
    return finishLater(context, [=, this] {
        response->set_connected(onLink(context, false, [](Connection *link) { return link->isConnected(); }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetBaud(grpc::CallbackServerContext *context,
                                                  const Rpc::SetBaudRequest *request, Rpc::SetBaudResponse *response)
{
    return finishLater(context, [=, this] {
        const qulonglong baudRate = request->baudrate();
        response->set_success(
            onLink(context, false, [baudRate](Connection *link) { return link->setBaudRate(baudRate); }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetTimeout(grpc::CallbackServerContext *context,
                                                     const Rpc::SetTimeoutRequest *request,
                                                     Rpc::SetTimeoutResponse *response)
{
    return finishLater(context, [=, this] {
        const qulonglong timeout = request->timeout();
        response->set_success(onLink(context, false, [timeout](Connection *link) { return link->setTimeout(timeout); }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::Error(grpc::CallbackServerContext *context, const google::protobuf::Empty *,
                                                Rpc::ErrorResponse *response)
{
    return finishLater(context, [=, this] {
        if (const std::shared_ptr<Controller> controller = this->controller(controllerAddress(context))) {
            QMutexLocker lock(&controller->mutex);
            // errorString is safe to call from this thread: the link publishes its last error under a lock.
            const QString text = controller->connection ? controller->connection->errorString() : QString(NoLinkError);
            response->set_error(text.toStdString());
        }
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
    // Opening a link waits for the controller to answer: off gRPC's threads.
    runBlocking([this, reactor] { openStream(reactor); });
    return reactor;
}

void CorvaneService::openStream(CommandReactor *reactor)
{
    const std::string &address = reactor->address;
    std::shared_ptr<Controller> current;
    {
        std::unique_lock lock(controllersMutex);
        // Counted from the start, so that the end of the address's last other stream meanwhile does not let go of
        // the Controller that this opening finds.
        ++streamCounts[address];
        reactor->counted = true;
        // One opening of an address at a time, each seeing what the one before left; the wait gives the lock up.
        openingDone.wait(lock, [&] { return opening.count(address) == 0; });
        opening.insert(address);
        const auto entry = controllers.find(address);
        if (entry != controllers.end())
            current = entry->second;
    }

    // The connection test waits for whatever runs on that controller, and a new link for the controller's
    // answer: neither holds the registry, so every other address goes on meanwhile.
    std::shared_ptr<Controller> replacement;
    if (!current || !current->isConnected())
        replacement = newController(address);

    std::shared_ptr<Controller> old;
    {
        std::lock_guard lock(controllersMutex);
        // A link that lost its controller is replaced by a freshly opened one; holders of the old Controller keep
        // it until they end.
        if (replacement)
            old = std::exchange(controllers[address], std::move(replacement));
        opening.erase(address);
    }
    openingDone.notify_all();
    // The replaced Controller ends here when the registry held its last share, outside the lock.
    old.reset();
    current.reset();
    reactor->proceed(CommandReactor::Step::Read);
}

grpc::ServerWriteReactor<Rpc::ProgressResponse> *CorvaneService::Progress(grpc::CallbackServerContext *context,
                                                                          const google::protobuf::Empty *)
{
    return new ProgressReactor(controller(controllerAddress(context)), streams);
}

grpc::ServerUnaryReactor *CorvaneService::SetProgram(grpc::CallbackServerContext *context,
                                                     const Rpc::SetProgramRequest *request,
                                                     Rpc::SetProgramResponse *response)
{
    return finishLater(context, [=, this] {
        const QByteArray command = bytesOf(request->command());
        const QByteArray program = bytesOf(request->program());
        const QByteArray insert = bytesOf(request->insert());
        response->set_success(onLink(context, false, [&](Connection *link) {
            return link->downloadProgram(command, program, insert);
        }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetArray(grpc::CallbackServerContext *context,
                                                   const Rpc::SetArrayRequest *request,
                                                   Rpc::SetArrayResponse *response)
{
    return finishLater(context, [=, this] {
        const QByteArray name = bytesOf(request->name());
        const QByteArray array = bytesOf(request->array());
        const qulonglong start = request->start();
        const qulonglong end = request->end();
        response->set_success(
            onLink(context, false, [&](Connection *link) { return link->downloadArray(name, array, start, end); }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                           const Rpc::FirmwareDownloadRequest *request,
                                                           Rpc::FirmwareDownloadResponse *response)
{
    return finishLater(context, [=, this] {
        const QByteArray firmware = bytesOf(request->firmware());
        const bool enhanced = request->enhanced();
        response->set_success(
            onLink(context, false, [&](Connection *link) { return link->downloadFirmware(firmware, enhanced); }));
    });
}

grpc::ServerUnaryReactor *CorvaneService::IsSubscribed(grpc::CallbackServerContext *context,
                                                       const Rpc::IsSubscribedRequest *request,
                                                       Rpc::IsSubscribedResponse *response)
{
    return finishLater(context, [=, this] {
        if (const std::shared_ptr<Controller> controller = this->controller(controllerAddress(context))) {
            const std::string peer = context->peer();
            QMutexLocker lock(&controller->mutex);
            auto entry = controller->peerTypes.find(peer);
            if (entry == controller->peerTypes.end())
                entry = controller->peerTypes.insert(peer, 0);
            response->set_subscribed(request->type() == entry.value());
        }
    });
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *CorvaneService::UnsolicitedData(
    grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request)
{
    auto *reactor = new UnsolicitedDataReactor(controller(controllerAddress(context)), request->type(),
                                               context->peer(), streams);
    // The subscription waits for the controller: off gRPC's threads.
    if (reactor->opens())
        runBlocking([reactor] { reactor->open(); });
    return reactor;
}
