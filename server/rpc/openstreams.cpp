#include "openstreams.h"

#include "streamoutbox.h"

grpc::Status OpenStreams::stopping()
{
    // Unavailable: the server is going away, and a client may try again once it is back.
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Server is stopping");
}

bool OpenStreams::add(const void *stream, std::function<void()> end)
{
    std::lock_guard lock(mutex);
    if (ended)
        return false;
    open.emplace(stream, std::move(end));
    return true;
}

void OpenStreams::remove(const void *stream)
{
    std::lock_guard lock(mutex);
    if (open.erase(stream) != 0 && open.empty())
        emptied.notify_all();
}

void OpenStreams::endAll()
{
    // What the streams let go goes with the process: handing it back first would only slow the stop.
    StreamBacklog::stopReturningMemory();
    begun = true;
    // Under the lock, so that no stream can go (and its reactor be deleted) while it is being ended; ending one
    // only starts its finish, which never comes back here.
    std::lock_guard lock(mutex);
    ended = true;
    for (const auto &[stream, end] : open)
        end();
}

void OpenStreams::waitUntilEmpty()
{
    std::unique_lock lock(mutex);
    emptied.wait(lock, [this] { return open.empty(); });
}
