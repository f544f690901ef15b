#pragma once

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// How far a stream's client may fall behind: the bytes that its unsent messages may take in the server before the
// stream is ended. A client that keeps up has a few messages queued; bursts that outrun it for a while stay well
// below this (200,000 short messages a second for 3 s into a client that reads 50,000 a second leave about 450,000
// of them, some 80 MB, unsent); one that does not read at all reaches it, and is ended instead of having the server
// queue for it without limit.
constexpr std::size_t StreamBacklogLimit = std::size_t(128) << 20;
// What the unsent messages of all streams together may take, counted in the same way. Twice one stream's bound:
// one stream that does not read and another that takes the burst above both fit, so neither is ended for the
// other, while the server, running beside other programs, holds a few hundred MB at most for its clients' backlogs
// (with gRPC's buffers and the allocator's rounding) however many streams fall behind. When a message would take
// the total past it, the streams furthest behind, those whose oldest message has waited longest, end first (see
// StreamBacklog::reserve()).
constexpr std::size_t StreamBacklogTotalLimit = 2 * StreamBacklogLimit;
// What a queued message takes besides its encoded size: the message object in the queue, the heap block of a
// bytes field's string object, and the allocator's headers and rounding (about 80 to 100 bytes for a message of
// UnsolicitedData, whatever its length, and less for one of Progress). Counted with each message, so that a flood
// of 1-byte interrupts is bounded by what it really costs, as one of long messages is.
constexpr std::size_t QueuedMessageOverhead = 128;

// What every stream's outbox has in common, whatever its messages: its share of the account of all backlogs, and
// the end of a stream whose client fell too far behind.
//
// The account is one atomic total that every message takes room in before it is queued and gives back once it is
// let go, so it never passes StreamBacklogTotalLimit. When there is no room, the streams are looked at under the
// account's lock, which is taken before an outbox's own lock and never while one is held: the one furthest behind
// is closed and its messages are let go in that one step, so that two messages that find no room at the same time
// end one stream, not two.
//
// Furthest behind is by time, not by bytes: the stream whose oldest message not yet taken by its client has waited
// longest. A client that keeps up takes every message soon after it comes, however many come at once, so its
// oldest one is young; one that does not read leaves its oldest waiting for ever. By bytes, a reader in the middle
// of a burst could hold more than each of thousands of streams that do not read and share the total among them,
// and would be the one ended.
class StreamBacklog
{
public:
    StreamBacklog(const StreamBacklog &) = delete;
    StreamBacklog &operator=(const StreamBacklog &) = delete;

    // What the unsent messages of all streams take now.
    static std::size_t total();
    // The process is stopping: the heap is trimmed no more (a trim under way goes on).
    static void stopTrimming();

protected:
    // `context` is the stream's call; `name` says in the log which stream this is.
    StreamBacklog(grpc::CallbackServerContext *context, QString name);
    virtual ~StreamBacklog();

    // Enters a new stream (`self`, this one's own share) into the account.
    static void enlist(const std::shared_ptr<StreamBacklog> &self);
    // Takes room for a message of `cost` bytes, ending streams furthest behind (this one too, when none is further
    // behind) while there is not enough. False when this stream has ended: the message has no room and is dropped.
    // Called with no lock held.
    bool reserve(std::size_t cost);
    // Gives back the room of messages let go. True when so much has been let go since the heap was last trimmed
    // that it is worth trimming (trim(), once no lock is held).
    static bool release(std::size_t bytes);
    // Has the heap's free pages handed back to the system, in a thread of its own; returns at once.
    static void trim();
    // Logs that the stream ends because its client fell `limit` bytes behind (`messages` of `bytes` are not sent),
    // and cancels the call with the status that it is to be finished with, returned.
    grpc::Status cutOff(std::size_t limit, std::size_t messages, std::size_t bytes);

    // When a message was queued, on the steady clock (its count of ticks).
    static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    // `oldest` while nothing is queued.
    static constexpr std::int64_t NothingWaiting = INT64_MAX;

    // Whether the stream still takes messages, what its unsent ones take and when the oldest of them was queued
    // (NothingWaiting when there is none): what choosing the stream furthest behind reads without the outbox's
    // lock. Changed under that lock.
    std::atomic<bool> open{true};
    std::atomic<std::size_t> behind{0};
    std::atomic<std::int64_t> oldest{NothingWaiting};

private:
    friend struct StreamBacklogAccount;

    // Ends the stream because the streams together have no room and it is furthest behind: under the outbox's lock
    // (with the account's held), closes the outbox and lets go of its unsent messages. Returns what finishes the
    // call, to be run once no lock is held; nothing when the stream had ended already.
    virtual std::function<void()> endFurthestBehind() = 0;

    grpc::CallbackServerContext *const context;
    const QString name;
};

// The queue of a server stream that writes one message at a time: messages arrive from any thread (a link's hooks,
// gRPC's callbacks), the front one is the one being written, and it stays put until its write has completed
// (appending to a deque moves no element, so the message handed to gRPC stays valid).
//
// The link's hooks hold the outbox, not the reactor: a hook that is already under way when the stream ends still
// finds the outbox alive, and once the outbox is closed nothing reaches the reactor any more, so the reactor can
// be deleted whatever hooks are still running.
//
// The unsent messages may take StreamBacklogLimit bytes at most: the message that would take them past it ends the
// stream with RESOURCE_EXHAUSTED (see overflow()). The same when all streams' messages together have no room and
// this stream is the one furthest behind.
template <class Response>
class StreamOutbox : public StreamBacklog
{
public:
    // A new outbox, entered into the account of all streams' backlogs.
    static std::shared_ptr<StreamOutbox> create(grpc::ServerWriteReactor<Response> *reactor,
                                                grpc::CallbackServerContext *context, QString name)
    {
        std::shared_ptr<StreamOutbox> outbox(new StreamOutbox(reactor, context, std::move(name)));
        enlist(outbox);
        return outbox;
    }

    ~StreamOutbox() override
    {
        if (release(backlog))
            trim();
    }

    // Queues a message and starts its write when no other write is in flight; dropped once the outbox is closed.
    void post(Response message)
    {
        if (!open)
            return;
        const std::size_t cost = message.ByteSizeLong() + QueuedMessageOverhead;
        if (!reserve(cost))
            return;
        // gRPC never completes a write inside StartWrite (the completion is always scheduled), so starting it under
        // the lock cannot re-enter it.
        std::unique_lock lock(queueMutex);
        if (!reactor) {
            release(cost);
            return;
        }
        if (backlog + cost > StreamBacklogLimit) {
            release(cost);
            overflow(lock, cost);
            return;
        }
        queue.push_back({std::move(message), cost, now()});
        backlog += cost;
        tally();
        if (queue.size() == 1)
            startWrite();
        started = true;
    }

    // Sends the stream's headers now instead of with its first message, so that the client can tell that the
    // stream is in place before anything has arrived. Nothing once a write has started (the headers went with
    // it) or the outbox is closed.
    void announce()
    {
        std::lock_guard lock(queueMutex);
        if (reactor && !started)
            reactor->StartSendInitialMetadata();
        started = true;
    }

    // The write in flight has completed: drops its message and starts the next write, if any.
    void written()
    {
        bool trimming = false;
        {
            std::lock_guard lock(queueMutex);
            if (!queue.empty()) {
                const std::size_t cost = queue.front().cost;
                queue.pop_front();
                trimming = letGo(cost);
            }
            if (reactor && !queue.empty())
                startWrite();
        }
        if (trimming)
            trim();
    }

    // Whether the stream has been finished: nothing is written any more.
    bool closed()
    {
        std::lock_guard lock(queueMutex);
        return reactor == nullptr;
    }

    // Stops starting writes and lets go of the messages that were not handed to gRPC (the client would never get
    // them). True for the first call only, so that exactly one caller finishes the stream.
    bool close() { return shut(1); }

    // As close(), for when no write is in flight any more (one has failed, or the call is done): lets go of every
    // message, the one last handed to gRPC too.
    bool discard() { return shut(0); }

private:
    StreamOutbox(grpc::ServerWriteReactor<Response> *reactor, grpc::CallbackServerContext *context, QString name)
        : StreamBacklog(context, std::move(name)), reactor(reactor)
    {
    }

    struct Queued
    {
        Response message;
        // What it counts for in the backlog.
        std::size_t cost;
        // When it was queued (see now()).
        std::int64_t since;
    };

    // Writes the front message. With more queued behind it, gRPC may hold it back and send it together with the
    // ones that follow (each stays a message of its own): a backlog then costs a fraction of the system calls and
    // wake-ups per message. The last message queued goes out at once.
    void startWrite()
    {
        grpc::WriteOptions options;
        if (queue.size() > 1)
            options.set_buffer_hint();
        reactor->StartWrite(&queue.front().message, options);
    }

    // Under the lock: lets go of the queued messages from the one at `from` on (all of them from 0; those behind
    // the one in flight from 1). Whether the heap is worth trimming now.
    bool dropFrom(std::size_t from)
    {
        std::size_t bytes = 0;
        while (queue.size() > from) {
            bytes += queue.back().cost;
            queue.pop_back();
        }
        return letGo(bytes);
    }

    bool letGo(std::size_t bytes)
    {
        backlog -= bytes;
        tally();
        return release(bytes);
    }

    // Under the lock, after the queue has changed: what the account reads of it.
    void tally()
    {
        behind = backlog;
        oldest = queue.empty() ? NothingWaiting : queue.front().since;
    }

    // close() (`from` 1) or discard() (`from` 0).
    bool shut(std::size_t from)
    {
        bool trimming;
        bool first;
        {
            std::lock_guard lock(queueMutex);
            first = reactor != nullptr;
            reactor = nullptr;
            open = false;
            trimming = dropFrom(from);
        }
        if (trimming)
            trim();
        return first;
    }

    // Under `lock`: closes the outbox because its client fell `limit` bytes behind, lets go of the messages behind
    // the one in flight (the client could not take them any more; gRPC holds the front until its write has
    // completed) and returns what finishes the call; `more` are the messages and bytes that came too many, for the
    // log.
    std::function<void()> cut(std::size_t limit, std::size_t moreMessages, std::size_t moreBytes)
    {
        grpc::ServerWriteReactor<Response> *const ending = reactor;
        reactor = nullptr;
        open = false;
        const std::size_t messages = queue.size() + moreMessages;
        const std::size_t bytes = backlog + moreBytes;
        const bool trimming = dropFrom(1);
        return [this, ending, limit, messages, bytes, trimming] {
            // Every call is finished, a cancelled one too. The outbox, closed above, lets no other caller finish
            // it, so the reactor is still there; it may be gone as soon as this returns.
            ending->Finish(cutOff(limit, messages, bytes));
            if (trimming)
                trim();
        };
    }

    // A message of `cost` bytes would take the backlog past the limit (found under `lock`, which this lets go): the
    // client has fallen too far behind, and the stream ends here.
    void overflow(std::unique_lock<std::mutex> &lock, std::size_t cost)
    {
        const std::function<void()> finish = cut(StreamBacklogLimit, 1, cost);
        lock.unlock();
        finish();
    }

    std::function<void()> endFurthestBehind() override
    {
        std::lock_guard lock(queueMutex);
        if (!reactor)
            return {};
        // The client has not taken the message in flight either: it is further behind than what follows that.
        return cut(backlog - (queue.empty() ? 0 : queue.front().cost), 0, 0);
    }

    std::mutex queueMutex;
    std::deque<Queued> queue;
    grpc::ServerWriteReactor<Response> *reactor;
    // The cost of the messages in `queue`.
    std::size_t backlog = 0;
    // Whether the headers have gone out (or are on their way), alone or with a message.
    bool started = false;
};
