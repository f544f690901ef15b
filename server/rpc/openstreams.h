#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

// The streams open on the service, so that a stop can end every one of them with a status instead of leaving
// its client with a connection that simply goes away.
class OpenStreams
{
public:
    // The status with which the stop ends a stream, and refuses one that opens during the stop.
    static grpc::Status stopping();

    // Counts a stream in, with the way to end it (callable from any thread; it must not wait for anything). False
    // once the stop has begun: the stream is to be refused with stopping().
    bool add(const void *stream, std::function<void()> end);
    // The stream has gone: its reactor is being deleted. Nothing for a stream that was never counted in.
    void remove(const void *stream);
    // Refuses streams from now on and ends every open one; each goes once gRPC reports it done.
    void endAll();
    // Returns once every stream has gone.
    void waitUntilEmpty();
    // The stop has begun (from any thread, without waiting): every stream is ending or has ended.
    bool stopBegun() const { return begun; }

private:
    std::mutex mutex;
    std::condition_variable emptied;
    std::map<const void *, std::function<void()>> open;
    bool ended = false;
    std::atomic<bool> begun{false};
};
