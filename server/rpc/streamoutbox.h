#pragma once

#include <grpcpp/support/server_callback.h>

#include <deque>
#include <mutex>

// The queue of a server stream that writes one message at a time: messages arrive from any thread (a link's hooks,
// gRPC's callbacks), the front one is the one being written, and it stays put until its write has completed
// (appending to a deque moves no element, so the message handed to gRPC stays valid).
//
// The link's hooks hold the outbox, not the reactor: a hook that is already under way when the stream ends still
// finds the outbox alive, and once the outbox is closed nothing reaches the reactor any more, so the reactor can
// be deleted whatever hooks are still running.
template <class Response>
class StreamOutbox
{
public:
    explicit StreamOutbox(grpc::ServerWriteReactor<Response> *reactor) : reactor(reactor) {}

    // Queues a message and starts its write when no other write is in flight; dropped once the outbox is closed.
    void post(Response message)
    {
        // gRPC never completes a write inside StartWrite (the completion is always scheduled), so starting it
        // under the lock cannot re-enter it.
        std::lock_guard lock(queueMutex);
        if (!reactor)
            return;
        queue.push_back(std::move(message));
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
        if (!queue.empty())
            queue.pop_front();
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
    // Writes the front message. With more queued behind it, gRPC may hold it back and send it together with the
    // ones that follow (each stays a message of its own): a backlog then costs a fraction of the system calls and
    // wake-ups per message. The last message queued goes out at once.
    void startWrite()
    {
        grpc::WriteOptions options;
        if (queue.size() > 1)
            options.set_buffer_hint();
        reactor->StartWrite(&queue.front(), options);
    }

    std::mutex queueMutex;
    std::deque<Response> queue;
    grpc::ServerWriteReactor<Response> *reactor;
    // Whether the headers have gone out (or are on their way), alone or with a message.
    bool started = false;
};
