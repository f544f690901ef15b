#pragma once

#include "clientconnections.h"
#include "controller.h"
#include "openstreams.h"

#include <corvane.grpc.pb.h>

#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class CommandReactor;
class DhcpServer;
class Mdns;

// The gRPC service Rpc.Corvane and the thread that runs its server.
//
// The QObject side lives in the main thread: a queued call addressed to the service object runs there, not in the
// service thread. The service thread only builds the gRPC server and waits in it; gRPC's own threads run the handlers.
class CorvaneService : public Rpc::Corvane::CallbackService, public QThread
{
public:
    // Makes the Controller of an address for the registry: Controller::share with the link the address names,
    // `ended` called once its end is over. A test brings a maker of its own (its own links, a watch on their ends).
    using ControllerMaker =
        std::function<std::shared_ptr<Controller>(const std::string &address, std::function<void()> ended)>;

    // The network services live in the main thread and outlive the service; it does not own them.
    CorvaneService(DhcpServer *dhcpServer, Mdns *mdns, ControllerMaker makeController = {});
    ~CorvaneService() override;

    grpc::ServerUnaryReactor *Addresses(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                        Rpc::AddressesResponse *response) override;
    grpc::ServerUnaryReactor *IpRequests(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                         Rpc::IpRequestsResponse *response) override;
    grpc::ServerUnaryReactor *AssignIp(grpc::CallbackServerContext *context, const Rpc::AssignIpRequest *request,
                                       Rpc::AssignIpResponse *response) override;
    grpc::ServerUnaryReactor *ListServers(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                          Rpc::ListServersResponse *response) override;
    grpc::ServerUnaryReactor *SetPublished(grpc::CallbackServerContext *context,
                                           const Rpc::SetPublishedRequest *request,
                                           google::protobuf::Empty *response) override;
    grpc::ServerUnaryReactor *Published(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                        Rpc::PublishedResponse *response) override;
    grpc::ServerUnaryReactor *Name(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                   Rpc::NameResponse *response) override;
    grpc::ServerUnaryReactor *Version(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                      Rpc::VersionResponse *response) override;
    grpc::ServerUnaryReactor *Type(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                   Rpc::TypeResponse *response) override;
    grpc::ServerUnaryReactor *Connected(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                        Rpc::ConnectedResponse *response) override;
    grpc::ServerUnaryReactor *SetBaud(grpc::CallbackServerContext *context, const Rpc::SetBaudRequest *request,
                                      Rpc::SetBaudResponse *response) override;
    grpc::ServerUnaryReactor *SetTimeout(grpc::CallbackServerContext *context, const Rpc::SetTimeoutRequest *request,
                                         Rpc::SetTimeoutResponse *response) override;
    grpc::ServerUnaryReactor *Error(grpc::CallbackServerContext *context, const google::protobuf::Empty *request,
                                    Rpc::ErrorResponse *response) override;
    grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse> *Commands(
        grpc::CallbackServerContext *context) override;
    grpc::ServerWriteReactor<Rpc::ProgressResponse> *Progress(grpc::CallbackServerContext *context,
                                                              const google::protobuf::Empty *request) override;
    grpc::ServerUnaryReactor *SetProgram(grpc::CallbackServerContext *context, const Rpc::SetProgramRequest *request,
                                         Rpc::SetProgramResponse *response) override;
    grpc::ServerUnaryReactor *SetArray(grpc::CallbackServerContext *context, const Rpc::SetArrayRequest *request,
                                       Rpc::SetArrayResponse *response) override;
    grpc::ServerUnaryReactor *FirmwareDownload(grpc::CallbackServerContext *context,
                                               const Rpc::FirmwareDownloadRequest *request,
                                               Rpc::FirmwareDownloadResponse *response) override;
    grpc::ServerUnaryReactor *IsSubscribed(grpc::CallbackServerContext *context,
                                           const Rpc::IsSubscribedRequest *request,
                                           Rpc::IsSubscribedResponse *response) override;
    grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *UnsolicitedData(
        grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request) override;

    // The "address" metadata entry of a call; empty (and logged) when the call carries none.
    static std::string controllerAddress(grpc::CallbackServerContext *context);
    // The registered Controller of an address, or null; a lookup only (entries are added and replaced by the
    // openings of Commands streams, and removed at the end of an address's last one).
    std::shared_ptr<Controller> controller(const std::string &address);
    // Finishes a unary call with the status and returns the reactor that the handler hands back to gRPC.
    static grpc::ServerUnaryReactor *finishUnary(grpc::CallbackServerContext *context, const grpc::Status &status);

    // Starts the stop of the server and returns at once; callable from any thread. The server then takes no new
    // calls, ends every open stream with a status, gives the calls under way a moment to finish, and lets every
    // Controller go as at the end of its last stream, so that each ends its link in the link's own thread. The
    // service thread ends when all of that is over.
    void stop();

protected:
    void run() override;

private:
    friend class CommandReactor;

    // A Controller for the registry, counted among the live ones, its room taken in the descriptor account, until
    // it has ended. Null, with `refusal` saying why, when the server cannot hold another one: the bound of live
    // Controllers is reached, or no room, descriptors or thread are left for it.
    std::shared_ptr<Controller> newController(const std::string &address, grpc::Status &refusal);
    // The stop, in the service thread, once the server has been asked to stop.
    void shutDown();

    // With controllersMutex held: the Controller that an opening of the address tests, and keeps when it is
    // connected: the registry's, or else the one that the registry let go last, while streams or calls still hold
    // it. Null when there is neither.
    std::shared_ptr<Controller> openingController(const std::string &address);
    // With controllersMutex held: whether a Controller of the address is ending (its last share gone, its link
    // not yet closed).
    bool controllerEnding(const std::string &address) const;
    // With controllersMutex held, at the end of a Controller of the address: forgets it, and when no other one of
    // the address is still ending, hands back the opening that waited for that (null when none waited).
    CommandReactor *forgetEnded(const std::string &address);

    // The opening of a counted Commands stream. Openings of one address take turns, each seeing what the one
    // before left; none waits on any thread: each step is a job of a Controller, or is done at once.
    void openStream(CommandReactor *reactor);
    // The opening at the head of an address's queue: the connection test of the address's Controller (see
    // openingController), as a job behind whatever runs on that controller, or a new Controller when there is none.
    void startOpening(CommandReactor *reactor, std::shared_ptr<Controller> current);
    // Starts that opening; the status with which it ended at once, or nothing when it goes on as a job.
    std::optional<grpc::Status> beginOpening(CommandReactor *reactor, std::shared_ptr<Controller> current);
    // A new Controller for the opening's address; the opening goes on once its link has opened (its first job).
    std::optional<grpc::Status> openNew(CommandReactor *reactor);
    // The end of the opening at the head of its address's queue: with `outcome` OK the registry takes up the
    // replacement (a new Controller, or one taken back), if any, and the stream starts reading; otherwise the
    // stream ends with `outcome`. Then the next opening of the address starts.
    void finishOpening(CommandReactor *reactor, std::shared_ptr<Controller> replacement, grpc::Status outcome);

    // The end of a counted Commands stream: at the address's last one, the registry lets its Controller go.
    void releaseStream(const std::string &address);
    // One look at whether the Controller's other holders have let go; the looks are a pause apart, the pauses
    // taken by timers of the release thread, which nothing else keeps busy (the main thread's loop may be busy for
    // seconds with a listing or an address assignment).
    void tryRelease(const std::string &address, int attempt);

    // Finishes a unary call with OK once `fill` has filled its response in the main thread, where the network
    // services and the controller listing live.
    grpc::ServerUnaryReactor *inMainThread(grpc::CallbackServerContext *context, std::function<void()> fill);
    // The per-controller call: `fill(request, response, link, controller)` as a job of the address's Controller,
    // under its mutex (link null when the address named no known link), a use of the link of the given kind, on
    // copies of the call's request and response (see ControllerCall); the job finishes the call with OK, unless its
    // client has gone, which finishes it at once. Without a Controller the call is finished at once, its response
    // left at its defaults.
    template <typename Request, typename Response, typename Fill>
    grpc::ServerUnaryReactor *onController(grpc::CallbackServerContext *context, const Request *request,
                                           Response *response, Controller::LinkUse kind, Fill fill);

    std::map<std::string, std::shared_ptr<Controller>> controllers;
    std::map<std::string, int64_t> streamCounts;
    // Per address, the Commands streams waiting to open, oldest first; the first one's opening is under way.
    std::map<std::string, std::deque<CommandReactor *>> openings;
    // Guards the three maps. Held only while they are read or changed: never while anything waits for a
    // controller, a link's opening or a Controller's end, so that a lookup never waits for more than that.
    std::mutex controllersMutex;
    // Controllers made by newController that have not ended yet (guarded by controllersMutex); the stop waits for
    // them on `controllerEnded`.
    int liveControllers = 0;
    // Per address, every Controller made for it whose end is not over yet, oldest first: the registry's, those the
    // registry has let go that streams or calls still hold (their links still open), and those whose last share
    // has gone (expired entries: ending, their links open until the end is over). An entry expires the moment its
    // Controller's last share goes, whoever lets go of it, so an opening never finds an address without a trace of
    // a Controller whose link still holds its device. And the opening that waits for the ending ones to end before
    // it makes a new one. Both guarded by controllersMutex.
    std::map<std::string, std::vector<std::weak_ptr<Controller>>> madeControllers;
    std::map<std::string, CommandReactor *> waitingForEnd;
    const ControllerMaker makeController;
    std::condition_variable controllerEnded;
    // Where the releases take their pauses: a thread of timers only.
    QThread releaseThread;
    QObject *releaseTimers = nullptr;
    // The streams open now, which the stop ends.
    OpenStreams streams;
    // The RPC port and the clients' connections; stop() ends the taking of them.
    ClientConnections connections;
    std::unique_ptr<grpc::Server> server;
    DhcpServer *dhcpServer;
    Mdns *mdns;
};
