// The registry never opens a device a second time while a link of the address still holds it. The service runs in
// the process with its real registry and reactors, on links that stand for an exclusive device: a link made while
// another one of its address is open finds the device taken and answers nothing. The end of a Controller is made
// to wait 300 ms between its last share's going and the rest of its end, which widens the moment in which the
// registry no longer holds the Controller and its link is still open.
#include "connection.h"
#include "controller.h"
#include "corvaneservice.h"

#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include <QSemaphore>

#include <atomic>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The devices of the links, by address: how many links hold each now, and what the test saw.
struct Devices
{
    std::mutex mutex;
    std::map<QString, int> holders;
    int made = 0;
    // Links made while another link of their address was open.
    int second = 0;
};

// A device link: the first link of an address owns the device until it ends; one made while another one is open
// finds the device taken, is not connected and answers nothing, as a card or a serial port would.
class DeviceLink : public Connection
{
public:
    DeviceLink(QObject *parent, const QString &address, Devices &devices)
        : Connection(parent, address), devices(devices)
    {
        std::lock_guard lock(devices.mutex);
        ++devices.made;
        owner = devices.holders[address]++ == 0;
        if (!owner)
            ++devices.second;
    }
    ~DeviceLink() override
    {
        std::lock_guard lock(devices.mutex);
        --devices.holders[address];
    }

    Type type() const override { return Pci; }
    bool isConnected() override { return owner; }
    QByteArray command(const QByteArray &command, const QByteArray &, int) override
    {
        return owner ? command + ":" : QByteArray();
    }
    bool subscribe(UnsolicitedType) override { return owner; }

private:
    Devices &devices;
    bool owner;
};

// A Commands stream of one address, greeted.
class CommandsStream
{
public:
    CommandsStream(Rpc::Corvane::Stub &stub, const std::string &address)
    {
        context.AddMetadata("address", address);
        stream = stub.Commands(&context);
        EXPECT_EQ(send(""), "");
    }

    std::string send(const std::string &command)
    {
        Rpc::CommandRequest request;
        request.set_command(command);
        request.set_terminator(command.empty() ? "" : "\r");
        request.set_timeout(1000);
        Rpc::CommandResponse response;
        if (!stream->Write(request) || !stream->Read(&response))
            return "<stream ended>";
        return response.response();
    }

    grpc::StatusCode close()
    {
        stream->WritesDone();
        Rpc::CommandResponse response;
        while (stream->Read(&response)) {
        }
        return stream->Finish().error_code();
    }

private:
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<Rpc::CommandRequest, Rpc::CommandResponse>> stream;
};

bool connected(Rpc::Corvane::Stub &stub, const std::string &address)
{
    grpc::ClientContext context;
    context.AddMetadata("address", address);
    Rpc::ConnectedResponse response;
    EXPECT_TRUE(stub.Connected(&context, google::protobuf::Empty(), &response).ok());
    return response.connected();
}

// Who lets go of the Controller last: the registry at the end of the address's last Commands stream, or a
// subscription that outlived that stream.
enum class LastHolder { Registry, Subscription };

class DeviceOpenedOnce : public testing::TestWithParam<LastHolder>
{
};

TEST_P(DeviceOpenedOnce, AnOpeningWhileTheLastControllerEndsWaitsForItsLink)
{
    const std::string address = "DREVONIX1";
    Devices devices;
    // Released as a Controller's last share goes, and once its end is over.
    auto ending = std::make_shared<QSemaphore>();
    auto ended = std::make_shared<QSemaphore>();
    CorvaneService service(nullptr, nullptr,
                           [&devices, ending, ended](const std::string &address, std::function<void()> done) {
                               return Controller::share(
                                   address,
                                   [&devices](QObject *parent, const QString &text) -> Connection * {
                                       return new DeviceLink(parent, text, devices);
                                   },
                                   [done, ended] {
                                       if (done)
                                           done();
                                       ended->release();
                                   },
                                   [ending] {
                                       ending->release();
                                       std::this_thread::sleep_for(300ms);
                                   });
                           });
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    std::unique_ptr<Rpc::Corvane::Stub> stub = Rpc::Corvane::NewStub(server->InProcessChannel({}));

    {
        CommandsStream first(*stub, address);
        EXPECT_EQ(first.send("MG 1"), "MG 1:");
        grpc::ClientContext subscribing;
        std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> subscription;
        if (GetParam() == LastHolder::Subscription) {
            subscribing.AddMetadata("address", address);
            Rpc::UnsolicitedDataRequest request;
            request.set_type(1);
            subscription = stub->UnsolicitedData(&subscribing, request);
            subscription->WaitForInitialMetadata();
        }
        EXPECT_EQ(first.close(), grpc::StatusCode::CANCELLED);
        if (subscription) {
            // The registry lets the Controller go; the subscription still holds it, and then lets go too.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (connected(*stub, address) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(connected(*stub, address));
            subscribing.TryCancel();
            Rpc::UnsolicitedDataResponse item;
            while (subscription->Read(&item)) {
            }
            subscription->Finish();
        }
    }
    // The last share has gone, and the link is still open: the next stream gets the device once it is closed.
    ASSERT_TRUE(ending->tryAcquire(1, 10000));
    CommandsStream next(*stub, address);
    EXPECT_EQ(next.send("MG 2"), "MG 2:");
    EXPECT_TRUE(connected(*stub, address));
    EXPECT_EQ(next.close(), grpc::StatusCode::CANCELLED);
    {
        std::lock_guard lock(devices.mutex);
        EXPECT_EQ(devices.second, 0);
        EXPECT_EQ(devices.made, 2);
    }

    server->Shutdown();
    // Every Controller has ended before the service goes.
    EXPECT_TRUE(ended->tryAcquire(2, 10000));
}

INSTANTIATE_TEST_SUITE_P(Holders, DeviceOpenedOnce, testing::Values(LastHolder::Registry, LastHolder::Subscription),
                         [](const testing::TestParamInfo<LastHolder> &info) {
                             return info.param == LastHolder::Registry ? "Registry" : "Subscription";
                         });

// A link that was made but cannot serve: a card whose listening thread could not be started.
class RefusedLink : public Connection
{
public:
    RefusedLink(QObject *parent, const QString &address, std::atomic<int> &open)
        : Connection(parent, address), open(open)
    {
        ++open;
    }
    ~RefusedLink() override { --open; }

    Type type() const override { return Pci; }
    bool isConnected() override { return true; }
    QString refusal() override { return QString::fromLatin1(NoDescriptorsRefusal); }

private:
    std::atomic<int> &open;
};

TEST(Registry, AnOpeningWhoseLinkCannotServeIsRefusedAndItsLinkClosed)
{
    std::atomic<int> open{0};
    auto ended = std::make_shared<QSemaphore>();
    CorvaneService service(nullptr, nullptr, [&open, ended](const std::string &address, std::function<void()> done) {
        return Controller::share(
            address,
            [&open](QObject *parent, const QString &text) -> Connection * { return new RefusedLink(parent, text, open); },
            [done, ended] {
                if (done)
                    done();
                ended->release();
            });
    });
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    std::unique_ptr<Rpc::Corvane::Stub> stub = Rpc::Corvane::NewStub(server->InProcessChannel({}));

    grpc::ClientContext context;
    context.AddMetadata("address", "DREVONIX1");
    auto stream = stub->Commands(&context);
    Rpc::CommandRequest greeting;
    Rpc::CommandResponse response;
    stream->Write(greeting);
    const bool opened = stream->Read(&response);
    if (opened)
        context.TryCancel();
    const grpc::Status status = stream->Finish();
    EXPECT_FALSE(opened);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), Connection::NoDescriptorsRefusal);
    // No Controller is kept for the address, and the link made for it is closed.
    EXPECT_FALSE(connected(*stub, "DREVONIX1"));
    EXPECT_TRUE(ended->tryAcquire(1, 10000));
    EXPECT_EQ(open, 0);
    server->Shutdown();
}

} // namespace
