// A Progress or UnsolicitedData stream whose client does not read: what the server queues for it stays within the
// bound, counted at what the messages really take, and the stream then ends with RESOURCE_EXHAUSTED at once, its
// backlog let go, while the client has read nothing. The server runs in the process with the real reactors, on a
// link that the test makes emit; the client is on an in-process channel, which passes a message on only when the
// client reads it, so nothing of the backlog hides in a transport's buffers.
#include "connection.h"
#include "controller.h"
#include "openstreams.h"
#include "progressreactor.h"
#include "streamoutbox.h"
#include "unsolicitedreactor.h"

#include <corvane.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSemaphore>
#include <QStringList>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Takes every subscription and emits only what the test makes it emit.
class QuietLink : public Connection
{
public:
    explicit QuietLink(QObject *parent) : Connection(parent, QStringLiteral("quiet")) {}
    Type type() const override { return Unknown; }
    bool subscribe(UnsolicitedType) override { return true; }
};

class StreamService : public Rpc::Corvane::CallbackService
{
public:
    grpc::ServerWriteReactor<Rpc::ProgressResponse> *Progress(grpc::CallbackServerContext *context,
                                                              const google::protobuf::Empty *) override
    {
        return new ProgressReactor(context, "quiet", controller, streams);
    }
    grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse> *
    UnsolicitedData(grpc::CallbackServerContext *context, const Rpc::UnsolicitedDataRequest *request) override
    {
        return new UnsolicitedDataReactor(context, "quiet", named(context), request->type(), streams);
    }

    // Adds `count` Controllers, each with a link of its own, that calls name by their index as "address".
    void addControllers(int count)
    {
        for (int i = 0; i < count; ++i)
            more.push_back(Controller::share(
                "quiet", [](QObject *parent, const QString &) { return new QuietLink(parent); },
                [done = ended] { done->release(); }));
    }

    // Released once the Controller has ended, on a thread of its own, after its last share went.
    std::shared_ptr<QSemaphore> ended = std::make_shared<QSemaphore>();
    std::shared_ptr<Controller> controller = Controller::share(
        "quiet", [](QObject *parent, const QString &) { return new QuietLink(parent); },
        [done = ended] { done->release(); });
    std::vector<std::shared_ptr<Controller>> more;
    OpenStreams streams;

private:
    // The Controller that a call names: `controller` when it names none.
    std::shared_ptr<Controller> named(grpc::CallbackServerContext *context)
    {
        const auto address = context->client_metadata().find("address");
        if (address == context->client_metadata().end())
            return controller;
        return more.at(std::size_t(std::stoi(std::string(address->second.data(), address->second.size()))));
    }
};

// The warnings logged while it is installed.
class LogCapture
{
public:
    LogCapture()
    {
        instance = this;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type != QtWarningMsg)
                return;
            std::lock_guard lock(instance->mutex);
            instance->lines.append(text);
            instance->count = int(instance->lines.size());
        });
    }
    ~LogCapture() { qInstallMessageHandler(previous); }

    QStringList taken()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::atomic<int> count{0};

private:
    static inline LogCapture *instance = nullptr;
    QtMessageHandler previous;
    std::mutex mutex;
    QStringList lines;
};

// What the heap and the backlogs' blocks hold now.
std::size_t held()
{
    return mallinfo2().uordblks + BacklogQueue::mappedBytes();
}

// What they hold now beyond `before` (nothing when they hold less).
std::size_t heapGrowth(std::size_t before)
{
    const std::size_t now = held();
    return now > before ? now - before : 0;
}

// Waits a few seconds at most for what they hold to come down below `before` + `more` (the blocks let go are
// returned to the system in a thread of their own); what they hold beyond `before` then.
[[maybe_unused]] std::size_t settledGrowth(std::size_t before, std::size_t more)
{
    for (int i = 0; i < 500 && heapGrowth(before) >= more; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return heapGrowth(before);
}

struct FloodCase
{
    const char *name;
    // Which stream; for UnsolicitedData, the kinds it asks for.
    bool progress;
    int types;
    // Emits item i on the link, in the link's thread.
    std::function<void(Connection &, int)> emitItem;
    // Item i as the client gets it, encoded.
    std::function<std::string(int)> expected;
    // Three times as many as the bound lets queue: where a flood that does not end the stream gives up.
    int most;
    const char *streamName;
};

void PrintTo(const FloodCase &c, std::ostream *os)
{
    *os << c.name;
}

// Reads the stream to its end: how many items came, each checked against the one expected; the final status.
template <class Response>
int readToEnd(grpc::ClientReader<Response> &reader, const FloodCase &flood, grpc::Status &status)
{
    int got = 0;
    Response item;
    while (reader.Read(&item)) {
        EXPECT_TRUE(item.SerializeAsString() == flood.expected(got)) << "item " << got;
        ++got;
    }
    status = reader.Finish();
    return got;
}

// 1 KB, numbered in its first 4 bytes.
QByteArray numbered(int i)
{
    QByteArray bytes(1024, 'k');
    std::memcpy(bytes.data(), &i, sizeof i);
    return bytes;
}

// The service on a server of its own, reached through an in-process channel; no server when it cannot start.
struct InProcess
{
    explicit InProcess(StreamService &service)
    {
        grpc::ServerBuilder builder;
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        if (server)
            stub = Rpc::Corvane::NewStub(server->InProcessChannel({}));
    }

    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<Rpc::Corvane::Stub> stub;
};

class StreamBacklog : public testing::TestWithParam<FloodCase>
{
};

TEST_P(StreamBacklog, AClientThatDoesNotReadIsEndedWithinTheBound)
{
    const FloodCase &flood = GetParam();
    StreamService service;
    InProcess bed(service);
    ASSERT_TRUE(bed.server);
    std::unique_ptr<Rpc::Corvane::Stub> &stub = bed.stub;

    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<Rpc::ProgressResponse>> progress;
    std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> unsolicited;
    if (flood.progress) {
        progress = stub->Progress(&context, google::protobuf::Empty());
        progress->WaitForInitialMetadata();
    } else {
        Rpc::UnsolicitedDataRequest request;
        request.set_type(flood.types);
        unsolicited = stub->UnsolicitedData(&context, request);
        unsolicited->WaitForInitialMetadata();
    }

    // The stream's hooks are in place: the link floods it until it ends.
    LogCapture log;
    const std::size_t before = held();
    std::size_t peak = 0;
    int emitted = 0;
    service.controller->call([&] {
        Connection &link = *service.controller->connection;
        for (; emitted < flood.most && log.count == 0; ++emitted) {
            flood.emitItem(link, emitted);
            if (emitted % 1024 == 0)
                peak = std::max(peak, heapGrowth(before));
        }
        // Once it has ended, the stream takes nothing more.
        for (int more = 0; more < 1000; ++more, ++emitted)
            flood.emitItem(link, emitted);
    });
    const QStringList lines = log.taken();
    ASSERT_EQ(lines.size(), 1) << "after " << emitted << " items";
    EXPECT_TRUE(lines[0].startsWith(QString::fromLatin1(flood.streamName) + " for ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("fell more than %1 bytes behind").arg(StreamBacklogLimit)))
        << lines[0].toStdString();

    // The stream ends in the server while its client has read nothing.
    service.streams.waitUntilEmpty();
#ifndef __SANITIZE_ADDRESS__
    // What the backlog took at its height was within the bound, and it was let go at once. (The sanitizer's
    // allocator keeps no such account.) Messages are counted at more than they take: a 1-byte interrupt takes 32
    // bytes in its queue, and is counted as 133.
    EXPECT_GT(peak, StreamBacklogLimit / 5);
    EXPECT_LE(peak, StreamBacklogLimit + (4 << 20));
    EXPECT_LT(settledGrowth(before, std::size_t(4) << 20), std::size_t(4) << 20);
#endif

    // Reading at last, the client gets the items ahead of the end, none skipped, then the status.
    grpc::Status status;
    const int got = flood.progress ? readToEnd(*progress, flood, status) : readToEnd(*unsolicited, flood, status);
    EXPECT_LT(got, emitted / 2);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "Client fell more than " + std::to_string(StreamBacklogLimit) + " bytes behind: stream ended");
    bed.server->Shutdown();
    // Nothing of the Controller outlives the test.
    service.controller.reset();
    EXPECT_TRUE(service.ended->tryAcquire(1, 10000));
}

Rpc::ProgressResponse report(int i)
{
    Rpc::ProgressResponse message;
    message.set_current(uint32_t(i));
    message.set_max(4'000'000);
    return message;
}

Rpc::UnsolicitedDataResponse unsolicited(int type, const QByteArray &bytes)
{
    Rpc::UnsolicitedDataResponse message;
    message.set_type(type);
    message.set_bytes(bytes.constData(), size_t(bytes.size()));
    return message;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, StreamBacklog,
    testing::Values(
        FloodCase{"ProgressReports", true, 0, [](Connection &link, int i) { emit link.progress(size_t(i), 4'000'000); },
                  [](int i) { return report(i).SerializeAsString(); }, 3'000'000, "Progress stream of quiet"},
        // Items that take next to nothing on the wire, and little more queued: their count is what costs.
        FloodCase{"OneByteInterrupts", false, int(UnsolicitedType::Interrupt),
                  [](Connection &link, int i) { emit link.interruptReceived(uint8_t(i)); },
                  [](int i) { return unsolicited(2, QByteArray(1, char(uint8_t(i)))).SerializeAsString(); }, 3'000'000,
                  "UnsolicitedData stream of quiet"},
        FloodCase{"KilobyteMessages", false, int(UnsolicitedType::Message),
                  [](Connection &link, int i) { emit link.messageReceived(numbered(i)); },
                  [](int i) { return unsolicited(1, numbered(i)).SerializeAsString(); }, 350'000,
                  "UnsolicitedData stream of quiet"}),
    [](const testing::TestParamInfo<FloodCase> &info) { return info.param.name; });

// What the process holds in memory now.
std::size_t residentBytes()
{
    std::size_t pages = 0;
    std::size_t resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * std::size_t(sysconf(_SC_PAGESIZE));
}

// Reads an UnsolicitedData stream of messages in a thread of its own, as fast as they come, checking that the i-th
// is numbered(i): how many have come, and a way to wait until that many have.
class Reader
{
public:
    // On the Controller named `address` (see StreamService), or on the first one.
    explicit Reader(Rpc::Corvane::Stub &stub, const std::string &address = {})
    {
        if (!address.empty())
            context.AddMetadata("address", address);
        Rpc::UnsolicitedDataRequest request;
        request.set_type(int(UnsolicitedType::Message));
        reader = stub.UnsolicitedData(&context, request);
        reader->WaitForInitialMetadata();
        thread = std::thread([this] {
            Rpc::UnsolicitedDataResponse item;
            int got = 0;
            while (reader->Read(&item)) {
                if (item.bytes() != numbered(got).toStdString() && wrong.empty())
                    wrong = "item " + std::to_string(got);
                std::lock_guard lock(mutex);
                count = ++got;
                arrived.notify_all();
            }
        });
    }

    void waitFor(int items)
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return count >= items; });
    }
    int taken()
    {
        std::lock_guard lock(mutex);
        return count;
    }
    // Cancels the stream: the status it ended with (CANCELLED when nothing else ended it first).
    grpc::Status cancel()
    {
        context.TryCancel();
        thread.join();
        return reader->Finish();
    }

    // The first item that was not the one expected, if any.
    std::string wrong;

private:
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> reader;
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    std::thread thread;
};

// Streams that do not read open one after the other, 16 MiB of messages apart, beside one that reads: when all
// the streams' backlogs together reach their bound, the one that has fallen furthest behind ends, then the next;
// the last ones end at their own bound. The stream that reads is never ended, however many messages pass, and
// misses none; what the ended ones held goes back to the system.
TEST(StreamBacklogs, TheStreamsFurthestBehindEndFirstAndOneThatKeepsUpNever)
{
    StreamService service;
    InProcess bed(service);
    ASSERT_TRUE(bed.server);
    std::unique_ptr<Rpc::Corvane::Stub> &stub = bed.stub;
    [[maybe_unused]] const std::size_t before = residentBytes();
    Reader reader(*stub);

    LogCapture log;
    constexpr int Idle = 4;
    grpc::ClientContext contexts[Idle];
    std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> idle[Idle];
    int emitted = 0;
    std::size_t highest = 0;
    // Emits up to `count` messages in bursts, each once the reader has taken the one before: it keeps up.
    const auto emitMessages = [&](int count, const std::function<bool()> &enough) {
        service.controller->call([&] {
            Connection &link = *service.controller->connection;
            for (int burst = 0; burst < count && !enough(); burst += 256) {
                for (int i = 0; i < 256; ++i)
                    emit link.messageReceived(numbered(emitted++));
                highest = std::max(highest, ::StreamBacklog::total());
                reader.waitFor(emitted);
            }
        });
    };
    for (int i = 0; i < Idle; ++i) {
        Rpc::UnsolicitedDataRequest request;
        request.set_type(int(UnsolicitedType::Message));
        idle[i] = stub->UnsolicitedData(&contexts[i], request);
        idle[i]->WaitForInitialMetadata();
        if (i + 1 < Idle)
            emitMessages((16 << 20) / 1024, [] { return false; });
    }
    emitMessages(int(4 * StreamBacklogLimit / 1024), [&] { return log.count == Idle; });
    EXPECT_EQ(reader.taken(), emitted);
    EXPECT_EQ(reader.wrong, "");
    EXPECT_LE(highest, StreamBacklogTotalLimit);

    const QStringList lines = log.taken();
    ASSERT_EQ(lines.size(), Idle) << "after " << emitted << " messages";
    std::vector<std::size_t> behind;
    for (const QString &line : lines)
        behind.push_back(QRegularExpression(QStringLiteral("fell more than (\\d+) bytes behind"))
                             .match(line)
                             .captured(1)
                             .toULongLong());
    EXPECT_LT(behind[0], StreamBacklogLimit);
    EXPECT_LT(behind[1], StreamBacklogLimit);
    EXPECT_GT(behind[1], behind[0]);
    EXPECT_EQ(behind[Idle - 1], StreamBacklogLimit);
    // The first to end was the one opened first, the next the one opened next; each client learns it.
    for (int i = 0; i < Idle; ++i) {
        Rpc::UnsolicitedDataResponse item;
        while (idle[i]->Read(&item)) {
        }
        const grpc::Status status = idle[i]->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << i;
        if (i < 2) {
            EXPECT_EQ(status.error_message(),
                      "Client fell more than " + std::to_string(behind[i]) + " bytes behind: stream ended")
                << i;
        }
    }
    EXPECT_EQ(reader.cancel().error_code(), grpc::StatusCode::CANCELLED);
    service.streams.waitUntilEmpty();
    EXPECT_EQ(::StreamBacklog::total(), 0u);
#ifndef __SANITIZE_ADDRESS__
    // What the ended streams held has gone back to the system.
    // (Returned in a thread of its own: a moment later.)
    for (int i = 0; i < 500 && residentBytes() >= before + (32 << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(residentBytes(), before + (32 << 20));
#endif
    bed.server->Shutdown();
    service.controller.reset();
    EXPECT_TRUE(service.ended->tryAcquire(1, 10000));
}

// Links that flood their streams at once, each in its own thread, beside streams that read, streams that do not and
// streams whose clients give up meanwhile: streams end from other links' threads while they finish by themselves,
// the account stays within its bound, no stream that reads is ended, and once every stream has gone the account is
// empty.
TEST(StreamBacklogs, FloodsOfManyLinksAtOnceKeepTheAccount)
{
    StreamService service;
    constexpr int Links = 3;
    // Beyond what one stream may take: every stream that does not read ends, at the latest at its own bound.
    constexpr int Messages = int(StreamBacklogLimit / 1100);
    service.addControllers(Links);
    InProcess bed(service);
    ASSERT_TRUE(bed.server);
    std::unique_ptr<Rpc::Corvane::Stub> &stub = bed.stub;

    struct Stream
    {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<Rpc::UnsolicitedDataResponse>> reader;
    };
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::unique_ptr<Stream>> idle;
    std::vector<std::unique_ptr<Stream>> givenUp;
    for (int link = 0; link < Links; ++link) {
        readers.push_back(std::make_unique<Reader>(*stub, std::to_string(link)));
        for (auto *streams : {&idle, &idle, &givenUp}) {
            auto stream = std::make_unique<Stream>();
            stream->context.AddMetadata("address", std::to_string(link));
            Rpc::UnsolicitedDataRequest request;
            request.set_type(int(UnsolicitedType::Message));
            stream->reader = stub->UnsolicitedData(&stream->context, request);
            stream->reader->WaitForInitialMetadata();
            streams->push_back(std::move(stream));
        }
    }

    LogCapture log;
    std::atomic<std::size_t> highest{0};
    std::vector<std::thread> floods;
    for (int link = 0; link < Links; ++link)
        floods.emplace_back([&, link] {
            service.more[link]->call([&] {
                Connection &connection = *service.more[link]->connection;
                for (int emitted = 0; emitted < Messages;) {
                    for (int i = 0; i < 256; ++i)
                        emit connection.messageReceived(numbered(emitted++));
                    const std::size_t total = ::StreamBacklog::total();
                    std::size_t seen = highest;
                    while (total > seen && !highest.compare_exchange_weak(seen, total)) {
                    }
                    readers[link]->waitFor(emitted);
                }
            });
        });
    // Meanwhile the clients of some streams give up, one after the other.
    for (int link = 0; link < Links; ++link) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 200 * link));
        givenUp[link]->context.TryCancel();
    }
    for (std::thread &flood : floods)
        flood.join();

    EXPECT_LE(highest, StreamBacklogTotalLimit);
    for (const std::unique_ptr<Reader> &reader : readers) {
        EXPECT_EQ(reader->taken(), (Messages + 255) / 256 * 256);
        EXPECT_EQ(reader->wrong, "");
        EXPECT_EQ(reader->cancel().error_code(), grpc::StatusCode::CANCELLED);
    }
    for (const std::unique_ptr<Stream> &stream : idle) {
        Rpc::UnsolicitedDataResponse item;
        while (stream->reader->Read(&item)) {
        }
        EXPECT_EQ(stream->reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    for (const std::unique_ptr<Stream> &stream : givenUp) {
        Rpc::UnsolicitedDataResponse item;
        while (stream->reader->Read(&item)) {
        }
        const grpc::StatusCode code = stream->reader->Finish().error_code();
        EXPECT_TRUE(code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::RESOURCE_EXHAUSTED) << code;
    }
    // One line for each stream that ended behind: every idle one, and those given up that had ended before.
    const QStringList lines = log.taken();
    EXPECT_GE(lines.size(), 2 * Links);
    EXPECT_LE(lines.size(), 3 * Links);
    for (const QString &line : lines)
        EXPECT_TRUE(line.contains(QStringLiteral("bytes behind"))) << line.toStdString();

    service.streams.waitUntilEmpty();
    EXPECT_EQ(::StreamBacklog::total(), 0u);
    bed.server->Shutdown();
    service.controller.reset();
    service.more.clear();
    EXPECT_TRUE(service.ended->tryAcquire(1 + Links, 10000));
}

} // namespace
