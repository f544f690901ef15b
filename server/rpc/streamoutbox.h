#pragma once

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <QDebug>
#include <QString>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

// How far a stream's client may fall behind: the bytes that its unsent messages may take in the server before the
// stream is ended. A client that keeps up has a few messages queued; bursts that outrun it for a while stay well
// below this (200,000 short messages a second for 3 s into a client that reads 50,000 a second leave about 450,000
// of them, some 80 MB, unsent); one that does not read at all reaches it, and is ended instead of having the server
// queue for it without limit.
constexpr std::size_t StreamBacklogLimit = std::size_t(128) << 20;
// What a queued message takes besides its encoded size: the message object in the queue, the heap block of a
// bytes field's string object, and the allocator's headers and rounding (about 80 to 100 bytes for a message of
// UnsolicitedData, whatever its length, and less for one of Progress). Counted with each message, so that a flood
// of 1-byte interrupts is bounded by what it really costs, as one of long messages is.
constexpr std::size_t QueuedMessageOverhead = 128;

// The queue of a server stream that writes one message at a time: messages arrive from any thread (a link's hooks,
// gRPC's callbacks), the front one is the one being written, and it stays put until its write has completed
// (appending to a deque moves no element, so the message handed to gRPC stays valid).
//
// The link's hooks hold the outbox, not the reactor: a hook that is already under way when the stream ends still
// finds the outbox alive, and once the outbox is closed nothing reaches the reactor any more, so the reactor can
// be deleted whatever hooks are still running.
//
// The unsent messages may take StreamBacklogLimit bytes at most: the message that would take them past it ends the
// stream with RESOURCE_EXHAUSTED (see overflow()).
template <class Response>
class StreamOutbox
{
public:
    // `context` is the stream's call; `name` says in the log which stream this is.
    StreamOutbox(grpc::ServerWriteReactor<Response> *reactor, grpc::CallbackServerContext *context, QString name)
        : reactor(reactor), context(context), name(std::move(name))
    {
    }

    // Queues a message and starts its write when no other write is in flight; dropped once the outbox is closed.
    void post(Response message)
    {
        const std::size_t cost = message.ByteSizeLong() + QueuedMessageOverhead;
        // gRPC never completes a write inside StartWrite (the completion is always scheduled), so starting it under
        // the lock cannot re-enter it.
        std::unique_lock lock(queueMutex);
        if (!reactor)
            return;
        if (backlog + cost > StreamBacklogLimit) {
            overflow(lock, cost);
            return;
        }
        queue.push_back({std::move(message), cost});
        backlog += cost;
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
            backlog -= queue.front().cost;
            queue.pop_front();
        }
        if (reactor && !queue.empty())
            startWrite();
    }

    // Whether the stream has been finished: nothing is written any more.
    bool closed()
    {
        std::lock_guard lock(queueMutex);
        return reactor == nullptr;
    }

    // Stops starting writes. True for the first call only, so that exactly one caller finishes the stream.
    bool close()
    {
        std::lock_guard lock(queueMutex);
        const bool first = reactor != nullptr;
        reactor = nullptr;
        return first;
    }

private:
    struct Queued
    {
        Response message;
        // What it counts for in the backlog.
        std::size_t cost;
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

    // A message of `cost` bytes would take the backlog past the limit (found under `lock`, which this lets go): the
    // client has fallen too far behind, and the stream ends here. The messages behind the one in flight go at once
    // (the client could not take them any more), nothing is queued from now on, and the call ends with
    // RESOURCE_EXHAUSTED.
    //
    // The status is sent by cancelling the call with it rather than by Finish alone: gRPC sends a finishing status
    // only after the messages ahead of it, and those wait for the client to read, so a client that never reads
    // would never learn it and its stream (with its subscription and its share of the controller) would never
    // end. A cancelled call's status goes out at once, ahead of whatever the client has not taken.
    void overflow(std::unique_lock<std::mutex> &lock, std::size_t cost)
    {
        grpc::ServerWriteReactor<Response> *const ending = reactor;
        reactor = nullptr;
        const std::size_t messages = queue.size() + 1;
        const std::size_t bytes = backlog + cost;
        // The front stays: gRPC holds it until its write has completed.
        if (!queue.empty()) {
            queue.erase(queue.begin() + 1, queue.end());
            backlog = queue.front().cost;
        }
        lock.unlock();
        qWarning().noquote() << QStringLiteral("%1 ended: its client fell more than %2 bytes behind; %3 messages "
                                               "(%4 bytes) that it had not taken are not sent")
                                    .arg(name)
                                    .arg(StreamBacklogLimit)
                                    .arg(messages)
                                    .arg(bytes);
        const std::string text =
            "Client fell more than " + std::to_string(StreamBacklogLimit) + " bytes behind: stream ended";
        grpc_call_cancel_with_status(context->c_call(), GRPC_STATUS_RESOURCE_EXHAUSTED, text.c_str(), nullptr);
        // Every call is finished, a cancelled one too. The outbox, closed above, lets no other caller finish it, so
        // the reactor is still there; it may be gone as soon as this returns.
        ending->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text));
    }

    std::mutex queueMutex;
    std::deque<Queued> queue;
    grpc::ServerWriteReactor<Response> *reactor;
    grpc::CallbackServerContext *context;
    const QString name;
    // The cost of the messages in `queue`.
    std::size_t backlog = 0;
    // Whether the headers have gone out (or are on their way), alone or with a message.
    bool started = false;
};
