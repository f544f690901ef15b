#include "corvaneservice.h"

#include "bytes.h"
#include "commandreactor.h"
#include "controllercall.h"
#include "controller.h"
#include "descriptoraccount.h"
#include "descriptorreserve.h"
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

#include <algorithm>
#include <vector>

namespace {

// The RPC port, on every interface.
constexpr uint16_t ServerPort = 23;
const char *const ServerVersion = "2.4.0";
// How long the end of an address's last Commands stream waits for other holders to let its Controller go.
constexpr int ControllerReleaseTries = 10;
constexpr int ControllerReleaseSleepMs = 10;
// How long the stop lets the calls under way go on before gRPC cancels them.
constexpr std::chrono::milliseconds StopGrace{1000};
// What Error answers for an address that names no kind of link (neither a serial port, a card device, an IPv4
// address nor a host name that resolves, or no text at all): its Controller has no link to ask.
const char *const NoLinkError = "Unknown controller address";

// At most this many Controllers live at a time: each holds a thread, and a client can name any number of addresses.
constexpr int MaxControllers = 1024;
// The room a Controller takes in the descriptor account (see DescriptorAccount): its thread's wake-up, and its
// link's sockets, port or device (a card's link adds a thread of its own).
constexpr int DescriptorsPerController = 4;
// Descriptors that the server holds back for itself, out of the clients' reach: the RPC port, the DHCP and mDNS
// sockets, the descriptor reserve, the event loops of its own threads and of its libraries' (host lookups, the
// address check), settings files, standard input and output.
constexpr int OwnDescriptors = 128;
// Descriptors held back for the start of the server's own threads (see DescriptorReserve): more than a thread's
// start takes, whatever the threads already there open meanwhile.
constexpr int DescriptorReserveSize = 16;

} // namespace

std::shared_ptr<Controller> CorvaneService::newController(const std::string &address, grpc::Status &refusal)
{
    {
        std::lock_guard lock(controllersMutex);
        if (liveControllers >= MaxControllers) {
            refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   QStringLiteral("Too many controllers open (at most %1)")
                                       .arg(MaxControllers)
                                       .toStdString());
            return nullptr;
        }
        ++liveControllers;
    }
    DescriptorAccount &account = DescriptorAccount::instance();
    // The room is given back once the Controller's end is over, its link and thread gone.
    const auto uncount = [this] {
        DescriptorAccount::instance().giveBack(DescriptorsPerController);
        if (--liveControllers == 0)
            controllerEnded.notify_all();
    };
    // While a Controller of the address ends, its link still holds the port or card device: an opening of the
    // address that needs a new link waits for that end (see openNew), and goes on once it is over.
    const auto ended = [this, address, uncount] {
        CommandReactor *waiting = nullptr;
        {
            std::lock_guard lock(controllersMutex);
            uncount();
            waiting = forgetEnded(address);
        }
        if (waiting)
            startOpening(waiting, nullptr);
    };
    std::shared_ptr<Controller> controller;
    // A new Controller comes in only with room in the account, which client connections share, and beside a full
    // descriptor reserve, from which its thread starts.
    if (!account.take(DescriptorsPerController)) {
        refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Connection::NoDescriptorsRefusal);
        std::lock_guard lock(controllersMutex);
        if (--liveControllers == 0)
            controllerEnded.notify_all();
        return nullptr;
    }
    if (!DescriptorReserve::instance().refill())
        refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Connection::NoDescriptorsRefusal);
    else if (!(controller = makeController(address, ended)))
        refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, Connection::NoThreadRefusal);
    if (!controller) {
        std::lock_guard lock(controllersMutex);
        uncount();
    }
    return controller;
}

CorvaneService::CorvaneService(DhcpServer *dhcpServer, Mdns *mdns, ControllerMaker makeController)
    : makeController(makeController ? std::move(makeController)
                                    : [](const std::string &address, std::function<void()> ended) {
                                          return Controller::share(address, Connection::create, std::move(ended));
                                      }),
      dhcpServer(dhcpServer), mdns(mdns)
{
    // Before any Controller or client connection.
    DescriptorAccount::instance().holdBack(OwnDescriptors);
    if (!DescriptorReserve::instance().keep(DescriptorReserveSize))
        qCritical() << "No descriptors for the reserve of the server's threads";
    releaseThread.start(QThread::InheritPriority);
    releaseTimers = new QObject();
    releaseTimers->moveToThread(&releaseThread);
}

CorvaneService::~CorvaneService()
{
    wait();
    server.reset();
    // A release still pausing finds the registry empty: the stop has let every Controller go.
    releaseThread.quit();
    releaseThread.wait();
    delete releaseTimers;
}

void CorvaneService::run()
{
    // The service takes its clients' connections itself (see ClientConnections); the gRPC server listens on no port
    // of its own.
    if (!connections.listen(ServerPort)) {
        qCritical() << "Failed to start server!";
        return;
    }
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.RegisterService(this);
    builder.AddChannelArgument("grpc.keepalive_time_ms", 1000);
    builder.AddChannelArgument("grpc.keepalive_timeout_ms", 10000);
    builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
    server = builder.BuildAndStart();
    if (!server) {
        qCritical() << "Failed to start server!";
        return;
    }
    server->GetHealthCheckService()->SetServingStatus(true);
    // Until the stop is asked for.
    connections.serve(server.get());
    shutDown();
}

void CorvaneService::stop()
{
    connections.stop();
}

void CorvaneService::shutDown()
{
    // Streams that open from now on are refused, and every open one ends with a status. Openings still under way
    // or waiting for their turn end with it at once too; each of them, when its turn comes, finds its stream gone
    // and leaves the controller alone (no connection test, no new link).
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

std::shared_ptr<Controller> CorvaneService::openingController(const std::string &address)
{
    const auto entry = controllers.find(address);
    if (entry != controllers.end())
        return entry->second;
    // The Controller that the registry let go last, when streams or calls still hold it: its link still holds the
    // port, card device or connection. The newest one made for the address is the one that the registry held
    // last (or, briefly, one made for an opening that was given up, whose link opened all the same).
    const auto made = madeControllers.find(address);
    if (made != madeControllers.end())
        for (auto held = made->second.rbegin(); held != made->second.rend(); ++held)
            if (std::shared_ptr<Controller> alive = held->lock())
                return alive;
    return nullptr;
}

bool CorvaneService::controllerEnding(const std::string &address) const
{
    const auto made = madeControllers.find(address);
    return made != madeControllers.end() &&
           std::any_of(made->second.begin(), made->second.end(), [](const auto &held) { return held.expired(); });
}

CommandReactor *CorvaneService::forgetEnded(const std::string &address)
{
    // The entry of the Controller whose end is over is one of those that have expired; any one of them stands for
    // it, since each expired entry is forgotten at the end of one Controller.
    const auto made = madeControllers.find(address);
    if (made != madeControllers.end()) {
        std::vector<std::weak_ptr<Controller>> &held = made->second;
        const auto gone = std::find_if(held.begin(), held.end(), [](const auto &entry) { return entry.expired(); });
        if (gone != held.end())
            held.erase(gone);
        if (held.empty())
            madeControllers.erase(made);
    }
    if (controllerEnding(address))
        return nullptr;
    const auto opening = waitingForEnd.find(address);
    if (opening == waitingForEnd.end())
        return nullptr;
    CommandReactor *waiting = opening->second;
    waitingForEnd.erase(opening);
    return waiting;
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
        const auto count = streamCounts.find(address);
        if (count != streamCounts.end() && count->second != 0)
            return;
        // Once an address has neither streams nor a Controller, nothing of it stays behind: a client can name any
        // number of addresses.
        const auto entry = controllers.find(address);
        if (entry == controllers.end()) {
            if (count != streamCounts.end())
                streamCounts.erase(count);
            return;
        }
        if (entry->second.use_count() > 1 && attempt < ControllerReleaseTries) {
            QMetaObject::invokeMethod(
                releaseTimers,
                [this, address, attempt] {
                    QTimer::singleShot(ControllerReleaseSleepMs, releaseTimers,
                                       [this, address, attempt] { tryRelease(address, attempt + 1); });
                },
                Qt::QueuedConnection);
            return;
        }
        released = std::move(entry->second);
        controllers.erase(entry);
        if (count != streamCounts.end())
            streamCounts.erase(count);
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

template <typename Request, typename Response, typename Fill>
grpc::ServerUnaryReactor *CorvaneService::onController(grpc::CallbackServerContext *context, const Request *request,
                                                       Response *response, Controller::LinkUse kind, Fill fill)
{
    std::shared_ptr<Controller> controller = this->controller(controllerAddress(context));
    if (!controller)
        return finishUnary(context, grpc::Status::OK);
    // The call waits in the Controller's queue, not on a thread: a controller busy for minutes holds up its own
    // callers only, however many there are. A call whose client goes meanwhile (cancelled, past its deadline, its
    // connection closed) ends at once, and leaves the controller alone when its turn comes.
    using Call = ControllerCall<Request, Response>;
    auto [call, share] = Call::start(*request, response);
    Controller &target = *controller;
    target.useLink([share = share] { return share->gone(); },
                   [on = &target, share = share, fill = std::move(fill)](Connection *link) {
                       // The client may have gone since the look at gone(): then nothing reaches the controller.
                       std::optional<Response> filled;
                       if (std::optional<Request> taken = share->take())
                           fill(*taken, filled.emplace(), link, *on);
                       return filled;
                   },
                   [share = share, controller = std::move(controller)](std::optional<std::optional<Response>> filled) {
                       if (filled && *filled)
                           controller->afterJob([share, response = std::move(**filled)]() mutable {
                               share->answer(std::move(response));
                           });
                   },
                   kind);
    return call;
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

grpc::ServerUnaryReactor *CorvaneService::Type(grpc::CallbackServerContext *context,
                                               const google::protobuf::Empty *request,
                                               Rpc::TypeResponse *response)
{
    // A link that is not connected has no type to tell.
    return onController(context, request, response, Controller::LinkUse::WritesNothing,
                        [](const google::protobuf::Empty &, Rpc::TypeResponse &response, Connection *link,
                           Controller &) {
                            if (link && link->isConnected())
                                response.set_type(link->type());
    });
}

grpc::ServerUnaryReactor *CorvaneService::Connected(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *request,
                                                    Rpc::ConnectedResponse *response)
{
    return onController(context, request, response, Controller::LinkUse::WritesNothing,
                        [](const google::protobuf::Empty &, Rpc::ConnectedResponse &response, Connection *link,
                           Controller &) { response.set_connected(link && link->isConnected());
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetBaud(grpc::CallbackServerContext *context,
                                                  const Rpc::SetBaudRequest *request, Rpc::SetBaudResponse *response)
{
    // A serial link tries the new rate with a probe that the controller answers: it brings itself into step with
    // the controller at the new rate, since at a rate the controller does not follow nothing could be.
    return onController(context, request, response, Controller::LinkUse::WritesNothing,
                        [](const Rpc::SetBaudRequest &request, Rpc::SetBaudResponse &response, Connection *link,
                           Controller &) {
                            response.set_success(link && link->setBaudRate(qulonglong(request.baudrate())));
                        });
}

grpc::ServerUnaryReactor *CorvaneService::SetTimeout(grpc::CallbackServerContext *context,
                                                     const Rpc::SetTimeoutRequest *request,
                                                     Rpc::SetTimeoutResponse *response)
{
    // Only the link's time-outs change (and a network link's keep-alive, which its system sends): nothing reaches
    // the controller.
    return onController(context, request, response, Controller::LinkUse::WritesNothing,
                        [](const Rpc::SetTimeoutRequest &request, Rpc::SetTimeoutResponse &response,
                           Connection *link, Controller &) {
                            response.set_success(link && link->setTimeout(qulonglong(request.timeout())));
                        });
}

grpc::ServerUnaryReactor *CorvaneService::Error(grpc::CallbackServerContext *context,
                                                const google::protobuf::Empty *request,
                                                Rpc::ErrorResponse *response)
{
    return onController(context, request, response, Controller::LinkUse::WritesNothing,
                        [](const google::protobuf::Empty &, Rpc::ErrorResponse &response, Connection *link,
                           Controller &) {
                            response.set_error(
                                (link ? link->errorString() : QString::fromLatin1(NoLinkError)).toStdString());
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
        current = openingController(address);
    }
    startOpening(reactor, std::move(current));
}

void CorvaneService::startOpening(CommandReactor *reactor, std::shared_ptr<Controller> current)
{
    if (std::optional<grpc::Status> ended = beginOpening(reactor, std::move(current)))
        finishOpening(reactor, nullptr, *ended);
}

std::optional<grpc::Status> CorvaneService::beginOpening(CommandReactor *reactor, std::shared_ptr<Controller> current)
{
    if (!current)
        return openNew(reactor);
    // The connection test waits for whatever runs on that controller, and may probe it; a link that lost its
    // controller is replaced by a freshly opened one. One that is connected stays, or is taken back into the
    // registry when the registry had let it go: a second link would find the port or card device taken, and a
    // network controller's command connection and handles are already there. Its streams go on as they were.
    Controller &target = *current;
    target.useLink([reactor] { return reactor->gone(); },
                   [](Connection *link) { return link && link->isConnected(); },
                   [this, reactor, current](std::optional<bool> connected) {
                       if (connected && *connected) {
                           finishOpening(reactor, current, grpc::Status::OK);
                           return;
                       }
                       const std::optional<grpc::Status> ended =
                           connected ? openNew(reactor) : std::optional<grpc::Status>(grpc::Status::CANCELLED);
                       if (ended)
                           finishOpening(reactor, nullptr, *ended);
                   },
                   Controller::LinkUse::WritesNothing);
    return std::nullopt;
}

std::optional<grpc::Status> CorvaneService::openNew(CommandReactor *reactor)
{
    // A stream given up meanwhile gets no controller made for it.
    if (reactor->gone())
        return grpc::Status::CANCELLED;
    {
        std::lock_guard lock(controllersMutex);
        // A Controller of the address is still ending, its link still open: its device or port would refuse a
        // second link. The opening goes on once that end is over (a matter of the link's goodbye).
        if (controllerEnding(reactor->address)) {
            waitingForEnd[reactor->address] = reactor;
            return std::nullopt;
        }
    }
    grpc::Status refusal;
    std::shared_ptr<Controller> replacement = newController(reactor->address, refusal);
    if (!replacement)
        return refusal;
    {
        // Known before any share of it can go, so that its end is seen as ending from the moment its last share
        // goes (see madeControllers).
        std::lock_guard lock(controllersMutex);
        madeControllers[reactor->address].push_back(replacement);
    }
    Controller &target = *replacement;
    // The registry takes the new Controller up once its link has opened (its first job), unless the stream has
    // been given up by then, or the link cannot serve (a card without its listening thread): it then goes again,
    // and the registry keeps what it had.
    target.useLink([reactor] { return reactor->gone(); },
                   [](Connection *link) { return link ? link->refusal() : QString(); },
                   [this, reactor, replacement](std::optional<QString> refusal) {
                       if (!refusal)
                           finishOpening(reactor, nullptr, grpc::Status::CANCELLED);
                       else if (!refusal->isNull())
                           finishOpening(reactor, nullptr,
                                         grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refusal->toStdString()));
                       else
                           finishOpening(reactor, replacement, grpc::Status::OK);
                   },
                   Controller::LinkUse::WritesNothing);
    return std::nullopt;
}

void CorvaneService::finishOpening(CommandReactor *reactor, std::shared_ptr<Controller> replacement,
                                   grpc::Status outcome)
{
    // Openings that end at once are taken in turn here rather than one inside the other, however many queue up.
    for (;;) {
        // The reactor may go as soon as its stream proceeds or ends.
        const std::string address = reactor->address;
        CommandReactor *next = nullptr;
        std::shared_ptr<Controller> old;
        std::shared_ptr<Controller> current;
        {
            std::lock_guard lock(controllersMutex);
            if (replacement)
                old = std::exchange(controllers[address], std::move(replacement));
            const auto waiting = openings.find(address);
            waiting->second.pop_front();
            if (waiting->second.empty()) {
                openings.erase(waiting);
            } else {
                next = waiting->second.front();
                current = openingController(address);
            }
        }
        // Holders of the replaced Controller keep it until they end; when the registry held its last share, it
        // ends now, on a thread of its own.
        old.reset();
        if (outcome.ok())
            reactor->proceed(CommandReactor::Step::Read);
        else
            reactor->finish(outcome);
        if (!next)
            return;
        std::optional<grpc::Status> ended = beginOpening(next, std::move(current));
        if (!ended)
            return;
        reactor = next;
        replacement = nullptr;
        outcome = *ended;
    }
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
    return onController(context, request, response, Controller::LinkUse::Writes,
                        [](const Rpc::SetProgramRequest &request, Rpc::SetProgramResponse &response,
                           Connection *link, Controller &) {
                            response.set_success(link && link->downloadProgram(bytesOf(request.command()),
                                                                                bytesOf(request.program()),
                                                                                bytesOf(request.insert())));
    });
}

grpc::ServerUnaryReactor *CorvaneService::SetArray(grpc::CallbackServerContext *context,
                                                   const Rpc::SetArrayRequest *request,
                                                   Rpc::SetArrayResponse *response)
{
    return onController(context, request, response, Controller::LinkUse::Writes,
                        [](const Rpc::SetArrayRequest &request, Rpc::SetArrayResponse &response, Connection *link,
                           Controller &) {
                            response.set_success(link && link->downloadArray(bytesOf(request.name()),
                                                                              bytesOf(request.array()),
                                                                              qulonglong(request.start()),
                                                                              qulonglong(request.end())));
    });
}

grpc::ServerUnaryReactor *CorvaneService::FirmwareDownload(grpc::CallbackServerContext *context,
                                                           const Rpc::FirmwareDownloadRequest *request,
                                                           Rpc::FirmwareDownloadResponse *response)
{
    return onController(context, request, response, Controller::LinkUse::Writes,
                        [](const Rpc::FirmwareDownloadRequest &request, Rpc::FirmwareDownloadResponse &response,
                           Connection *link, Controller &) {
                            // Once under way it is never cut off, not even when its client leaves: a controller
                            // left with half an image may not start again.
                            const Connection::WholeOperation whole(link);
                            response.set_success(
                                link && link->downloadFirmware(bytesOf(request.firmware()), request.enhanced()));
    });
}

grpc::ServerUnaryReactor *CorvaneService::IsSubscribed(grpc::CallbackServerContext *context,
                                                       const Rpc::IsSubscribedRequest *request,
                                                       Rpc::IsSubscribedResponse *response)
{
    return onController(context, request, response, Controller::LinkUse::WritesNothing,
                        [peer = ClientConnections::peer(context)](const Rpc::IsSubscribedRequest &request,
                                                                  Rpc::IsSubscribedResponse &response, Connection *,
                                                                  Controller &controller) {
                            auto entry = controller.peerTypes.find(peer);
                            if (entry == controller.peerTypes.end())
                                entry = controller.peerTypes.insert(peer, 0);
                            response.set_subscribed(request.type() == entry.value());
                        });
}

grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *CorvaneService::UnsolicitedData(
    grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request)
{
    const std::string address = controllerAddress(context);
    return new UnsolicitedDataReactor(context, address, controller(address), request->type(), streams);
}
