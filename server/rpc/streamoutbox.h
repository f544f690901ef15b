#pragma once

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// What a queued message is counted for besides its encoded size: more than it takes in its queue (a record's header
// and alignment, and the few bytes at a block's end that a header did not fit into, 56 bytes at most). Counted with
// each message, so that a flood of 1-byte interrupts is bounded by what it costs, as one of long messages is.
constexpr std::size_t QueuedMessageOverhead = 128;

// The unsent messages of a stream, encoded, in the order they came: records in blocks of memory of their own,
// mapped from the system and given back to it as soon as the messages in them have gone (see streamoutbox.cpp).
// A backlog that is cut, or that its client catches up on, is returned in whole blocks, without sweeping the
// heap for free pages (which takes the heap's locks, that every thread of the process waits for, for seconds on a
// busy machine). Not thread-safe: its outbox guards it.
class BacklogQueue
{
public:
    BacklogQueue() = default;
    BacklogQueue(const BacklogQueue &) = delete;
    BacklogQueue &operator=(const BacklogQueue &) = delete;
    ~BacklogQueue() { dropFrom(0); }

    // Appends a record of `size` bytes; returns where they are to be written, all of them, before commit() is
    // called. Throws std::bad_alloc when the system has no memory to give.
    std::uint8_t *append(std::size_t size, std::size_t cost, std::int64_t since);
    void commit();

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }

    // The front record (not empty()): its bytes, in one piece until doneReading(), and what was given with it.
    const std::uint8_t *frontBytes() const;
    void doneReading();
    std::size_t frontSize() const;
    std::size_t frontCost() const;
    std::int64_t frontSince() const;

    void popFront();
    // Drops every record from the `keep`-th on: all of them (0), or all but the front one (1).
    void dropFrom(std::size_t keep);

    // What the blocks of all queues take from the system now, those kept for reuse included.
    static std::size_t mappedBytes();
    // The process is stopping: blocks let go from now on stay with it until it ends.
    static void stopReturning();

private:
    struct Block;
    struct Record;

    Record *front() const;
    // Where the front record's bytes end: the block, and the offset in it.
    Block *frontEnd(std::size_t &offset) const;
    // The block and offset `bytes` on from `offset` in `block`, across the blocks that follow.
    static Block *at(Block *block, std::size_t &offset, std::size_t bytes);

    // The blocks in order, from the one holding the front record to the one taking new records, and where the
    // front record begins in the first.
    Block *head = nullptr;
    Block *tail = nullptr;
    std::size_t headOffset = 0;
    std::size_t count = 0;
    // What append() left for commit() to spread: its length, and where it begins.
    std::size_t pending = 0;
    Block *pendingBlock = nullptr;
    std::size_t pendingOffset = 0;
};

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
    // The process is stopping: what the streams let go goes with the process, not back to the system first.
    static void stopReturningMemory() { BacklogQueue::stopReturning(); }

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
    // Gives back the room of messages let go.
    static void release(std::size_t bytes);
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
// gRPC's callbacks) and wait encoded in a BacklogQueue; the front one is the one being written, decoded into a
// message of the outbox's own that stays put until its write has completed.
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

    ~StreamOutbox() override { release(backlog); }

    // Queues a message and starts its write when no other write is in flight; dropped once the outbox is closed.
    void post(const Response &message)
    {
        if (!open)
            return;
        const std::size_t size = message.ByteSizeLong();
        const std::size_t cost = size + QueuedMessageOverhead;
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
        std::uint8_t *bytes;
        try {
            bytes = queue.append(size, cost, now());
        } catch (...) {
            release(cost);
            throw;
        }
        message.SerializeWithCachedSizesToArray(bytes);
        queue.commit();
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
        std::lock_guard lock(queueMutex);
        if (!queue.empty()) {
            const std::size_t cost = queue.frontCost();
            queue.popFront();
            letGo(cost);
        }
        if (reactor && !queue.empty())
            startWrite();
        else
            // Caught up: the message's bytes are not kept for the next one, which may be long in coming.
            Response().Swap(&inFlight);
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

    // Writes the front message. With more queued behind it, gRPC may hold it back and send it together with the
    // ones that follow (each stays a message of its own): a backlog then costs a fraction of the system calls and
    // wake-ups per message. The last message queued goes out at once.
    void startWrite()
    {
        grpc::WriteOptions options;
        if (queue.size() > 1)
            options.set_buffer_hint();
        // Encoded by the outbox itself, so it decodes.
        inFlight.ParseFromArray(queue.frontBytes(), int(queue.frontSize()));
        queue.doneReading();
        reactor->StartWrite(&inFlight, options);
    }

    // Under the lock: lets go of the queued messages from the one at `from` on (all of them from 0; those behind
    // the one in flight from 1).
    void dropFrom(std::size_t from)
    {
        const std::size_t kept = from > 0 && !queue.empty() ? queue.frontCost() : 0;
        queue.dropFrom(from);
        letGo(backlog - kept);
    }

    void letGo(std::size_t bytes)
    {
        backlog -= bytes;
        tally();
        release(bytes);
    }

    // Under the lock, after the queue has changed: what the account reads of it.
    void tally()
    {
        behind = backlog;
        oldest = queue.empty() ? NothingWaiting : queue.frontSince();
    }

    // close() (`from` 1) or discard() (`from` 0).
    bool shut(std::size_t from)
    {
        std::lock_guard lock(queueMutex);
        const bool first = reactor != nullptr;
        reactor = nullptr;
        open = false;
        dropFrom(from);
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
        dropFrom(1);
        return [this, ending, limit, messages, bytes] {
            // Every call is finished, a cancelled one too. The outbox, closed above, lets no other caller finish
            // it, so the reactor is still there; it may be gone as soon as this returns.
            ending->Finish(cutOff(limit, messages, bytes));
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
        return cut(backlog - (queue.empty() ? 0 : queue.frontCost()), 0, 0);
    }

    std::mutex queueMutex;
    BacklogQueue queue;
    // The front message, decoded for its write, while that is in flight.
    Response inFlight;
    grpc::ServerWriteReactor<Response> *reactor;
    // The cost of the messages in `queue`.
    std::size_t backlog = 0;
    // Whether the headers have gone out (or are on their way), alone or with a message.
    bool started = false;
};
