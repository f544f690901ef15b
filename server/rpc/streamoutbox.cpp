#include "streamoutbox.h"

#include <QDebug>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// The heap is trimmed once the total has come down to a quarter of its height since the last trim, and by this much
// at least: when the backlogs have mostly gone (a stream that ends with one, a stream that catches up after a
// burst), not for a stream that keeps up. Most of what they held is free then, in long runs that take few system
// calls to hand back; trimming sooner would hand back single pages among the messages still queued (those of the
// streams interleave in the heap), which took seconds for 100 MB on a busy machine, with the heap's arenas locked.
// Until then, what was let go serves the messages that come.
constexpr std::size_t TrimStep = std::size_t(16) << 20;

// Hands the heap's free pages back in a thread of its own. malloc_trim walks every arena and takes seconds for a
// few hundred MB on a busy machine: run where the release happens, it held up whatever waited for that thread (a
// link's thread, a gRPC callback, the stop while it ended every stream under the open streams' lock). Requests that
// come while one runs make one more; none starts once the process is stopping, whose memory goes with it.
class HeapTrimmer
{
public:
    static HeapTrimmer &get()
    {
        // Never destroyed: its thread may still wait when the process ends.
        static HeapTrimmer *const trimmer = new HeapTrimmer;
        return *trimmer;
    }

    void request()
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        asked = true;
        if (!started) {
            // Without a thread now (the process has none to give), this trim is skipped; a later one tries again.
            try {
                std::thread([this] { run(); }).detach();
                started = true;
            } catch (const std::system_error &) {
                asked = false;
                return;
            }
        }
        wake.notify_one();
    }

    void stop()
    {
        std::lock_guard lock(mutex);
        stopping = true;
        asked = false;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return asked; });
            asked = false;
            lock.unlock();
#ifdef __GLIBC__
            malloc_trim(0);
#endif
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false;
    bool started = false;
    bool stopping = false;
};

} // namespace

// The account of all streams' backlogs. Made once and never destroyed, so that outboxes that go at the program's
// end still find it.
struct StreamBacklogAccount
{
    static StreamBacklogAccount &get()
    {
        static StreamBacklogAccount *const account = new StreamBacklogAccount;
        return *account;
    }

    // Under `mutex`: the open stream furthest behind, or null when none is open. That is the one whose oldest
    // message has waited longest; of streams whose oldest came at the same moment (a message that each of them
    // was sent), the one with the most bytes queued. `seen` keeps a share of every stream looked at, to be let go
    // only after `mutex`: a share let go here could be a stream's last one, and the destructor that it runs takes
    // `mutex`.
    std::shared_ptr<StreamBacklog> furthestBehind(std::vector<std::shared_ptr<StreamBacklog>> &seen)
    {
        std::shared_ptr<StreamBacklog> furthest;
        std::int64_t since = 0;
        std::size_t most = 0;
        seen.reserve(streams.size());
        for (const auto &entry : streams) {
            // Gone (its destructor waits for `mutex` to take it out), or closed.
            const std::shared_ptr<StreamBacklog> &stream = seen.emplace_back(entry.second.lock());
            if (!stream || !stream->open)
                continue;
            const std::int64_t oldest = stream->oldest;
            const std::size_t behind = stream->behind;
            if (!furthest || oldest < since || (oldest == since && behind > most)) {
                furthest = stream;
                since = oldest;
                most = behind;
            }
        }
        return furthest;
    }

    static std::function<void()> end(StreamBacklog &stream) { return stream.endFurthestBehind(); }

    // Guards `streams`; taken before an outbox's lock, never while one is held.
    std::mutex mutex;
    std::unordered_map<const StreamBacklog *, std::weak_ptr<StreamBacklog>> streams;
    // What the unsent messages of all streams take, room taken for messages on their way included.
    std::atomic<std::size_t> total{0};
    // The highest total since the heap was last trimmed.
    std::atomic<std::size_t> height{0};
};

StreamBacklog::StreamBacklog(grpc::CallbackServerContext *context, QString name)
    : context(context), name(std::move(name))
{
}

StreamBacklog::~StreamBacklog()
{
    StreamBacklogAccount &account = StreamBacklogAccount::get();
    std::lock_guard lock(account.mutex);
    account.streams.erase(this);
}

std::size_t StreamBacklog::total()
{
    return StreamBacklogAccount::get().total;
}

void StreamBacklog::enlist(const std::shared_ptr<StreamBacklog> &self)
{
    StreamBacklogAccount &account = StreamBacklogAccount::get();
    std::lock_guard lock(account.mutex);
    account.streams.emplace(self.get(), self);
}

bool StreamBacklog::reserve(std::size_t cost)
{
    StreamBacklogAccount &account = StreamBacklogAccount::get();
    for (;;) {
        std::size_t total = account.total.load(std::memory_order_relaxed);
        while (total + cost <= StreamBacklogTotalLimit) {
            if (account.total.compare_exchange_weak(total, total + cost, std::memory_order_relaxed)) {
                std::size_t height = account.height.load(std::memory_order_relaxed);
                while (total + cost > height &&
                       !account.height.compare_exchange_weak(height, total + cost, std::memory_order_relaxed)) {
                }
                return true;
            }
        }
        // No room: the stream furthest behind ends, and its messages are let go, in one step under the account's
        // lock, so that a message that finds no room at the same time sees the room it gave and ends no other.
        // Its share is let go only after the lock (see furthestBehind()), once its call is finished. Each turn ends
        // an open stream (this one is open, or the turn returns), until there is room.
        std::vector<std::shared_ptr<StreamBacklog>> seen;
        std::function<void()> finish;
        {
            std::lock_guard lock(account.mutex);
            if (!open)
                return false;
            if (account.total.load(std::memory_order_relaxed) + cost > StreamBacklogTotalLimit) {
                if (const std::shared_ptr<StreamBacklog> furthest = account.furthestBehind(seen))
                    finish = StreamBacklogAccount::end(*furthest);
            }
        }
        if (finish)
            finish();
    }
}

bool StreamBacklog::release(std::size_t bytes)
{
    if (bytes == 0)
        return false;
    StreamBacklogAccount &account = StreamBacklogAccount::get();
    const std::size_t total = account.total.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    // The height starts again from here once trimmed.
    std::size_t height = account.height.load(std::memory_order_relaxed);
    while (height >= total + TrimStep && total <= height / 4)
        if (account.height.compare_exchange_weak(height, total, std::memory_order_relaxed))
            return true;
    return false;
}

void StreamBacklog::trim()
{
    // glibc keeps what is freed for later allocations, and gives back the free pages inside its heaps (most of a
    // backlog: its messages are small blocks among others, in the arenas of the links' threads) only when asked.
    HeapTrimmer::get().request();
}

void StreamBacklog::stopTrimming()
{
    HeapTrimmer::get().stop();
}

// The status is sent by cancelling the call with it rather than by Finish alone: gRPC sends a finishing status only
// after the messages ahead of it, and those wait for the client to read, so a client that never reads would never
// learn it and its stream (with its subscription and its share of the controller) would never end. A cancelled
// call's status goes out at once, ahead of whatever the client has not taken.
grpc::Status StreamBacklog::cutOff(std::size_t limit, std::size_t messages, std::size_t bytes)
{
    qWarning().noquote() << QStringLiteral("%1 ended: its client fell more than %2 bytes behind; %3 messages (%4 "
                                           "bytes) that it had not taken are not sent")
                                .arg(name)
                                .arg(limit)
                                .arg(messages)
                                .arg(bytes);
    const std::string text = "Client fell more than " + std::to_string(limit) + " bytes behind: stream ended";
    grpc_call_cancel_with_status(context->c_call(), GRPC_STATUS_RESOURCE_EXHAUSTED, text.c_str(), nullptr);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
}
