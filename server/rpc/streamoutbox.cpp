#include "streamoutbox.h"

#include <QDebug>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>

namespace {

// The size of the blocks that records are kept in. A record goes on in the next block when it does not fit in what
// is left of one, so that a block is filled up to its last few bytes whatever the messages' lengths. Mapped from the
// system as they are needed, and returned to it once their records have gone.
constexpr std::size_t BlockSize = std::size_t(64) << 10;
// Of the blocks let go, this many are kept for the records that come next (2 MB): a stream that keeps up takes a
// block when a message comes and lets it go once the message is written, and would otherwise map and unmap one
// for every message.
constexpr std::size_t KeptBlocks = 32;

// Where the queues' blocks come from and go back to. Unmapping waits for the process's memory map, as page faults
// do: it is done in a thread of its own, never where a link's thread, a gRPC callback or the stop would wait for
// it. Blocks given back are chained through their own first bytes, so that giving one back takes no memory.
class Blocks
{
public:
    static Blocks &get()
    {
        // Never destroyed: its thread may still wait when the process ends.
        static Blocks *const blocks = new Blocks;
        return *blocks;
    }

    // A block of BlockSize bytes; throws std::bad_alloc when the system has none to give.
    void *take()
    {
        {
            std::lock_guard lock(mutex);
            if (kept) {
                Free *const block = kept;
                kept = block->next;
                --keptCount;
                return block;
            }
        }
        void *const block = mmap(nullptr, BlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        mapped += BlockSize;
        return block;
    }

    void give(void *block)
    {
        Free *const free = new (block) Free{nullptr};
        std::lock_guard lock(mutex);
        if (keptCount < KeptBlocks) {
            free->next = kept;
            kept = free;
            ++keptCount;
            return;
        }
        // Once the process is stopping, what is let go goes with it.
        if (stopping)
            return;
        if (!started) {
            try {
                std::thread([this] { run(); }).detach();
                started = true;
            } catch (const std::system_error &) {
                // Without a thread (the process has none to give), this block goes back here and now.
                unmap(free);
                return;
            }
        }
        free->next = returned;
        returned = free;
        wake.notify_one();
    }

    std::size_t mappedBytes() const { return mapped; }

    void stop()
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }

private:
    struct Free
    {
        Free *next;
    };

    void unmap(Free *block)
    {
        munmap(block, BlockSize);
        mapped -= BlockSize;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return returned != nullptr && !stopping; });
            Free *chain = returned;
            returned = nullptr;
            lock.unlock();
            while (chain) {
                Free *const next = chain->next;
                unmap(chain);
                chain = next;
            }
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    Free *kept = nullptr;
    std::size_t keptCount = 0;
    Free *returned = nullptr;
    std::atomic<std::size_t> mapped{0};
    bool started = false;
    bool stopping = false;
};

// A record that spans blocks is put together here to be read, and encoded here to be spread over them: one buffer
// for each thread, let go after use when it has grown long.
std::uint8_t *scratch(std::size_t size)
{
    thread_local std::string buffer;
    if (size == 0) {
        if (buffer.capacity() > (std::size_t(1) << 20))
            std::string().swap(buffer);
        return nullptr;
    }
    buffer.resize(size);
    return reinterpret_cast<std::uint8_t *>(buffer.data());
}

} // namespace

// A block: this header, then records one after the other up to `end`.
struct BacklogQueue::Block
{
    Block *next;
    std::size_t end;
};

// A record: this header (which never spans blocks, and begins at a multiple of 8), then the message's bytes, which
// go on in the next block when this one is full.
struct BacklogQueue::Record
{
    std::uint32_t size;
    std::uint32_t unused;
    std::uint64_t cost;
    std::int64_t since;
};

namespace {

constexpr std::size_t Align = 8;
constexpr std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

} // namespace

BacklogQueue::Block *BacklogQueue::at(Block *block, std::size_t &offset, std::size_t bytes)
{
    for (;;) {
        const std::size_t left = block->end - offset;
        if (bytes <= left) {
            offset += bytes;
            return block;
        }
        bytes -= left;
        block = block->next;
        offset = sizeof(Block);
    }
}

std::uint8_t *BacklogQueue::append(std::size_t size, std::size_t cost, std::int64_t since)
{
    constexpr std::size_t Data = sizeof(Block);
    static_assert(Data % Align == 0 && sizeof(Record) % Align == 0 && alignof(Record) <= Align);
    constexpr std::size_t Room = BlockSize - Data;
    // Every block the record needs is taken before anything is written, so that a failure leaves the queue as it
    // was.
    const std::size_t start = tail ? roundUp(tail->end, Align) : BlockSize;
    const bool here = start + sizeof(Record) <= BlockSize;
    const std::size_t first = here ? BlockSize - start - sizeof(Record) : Room - sizeof(Record);
    const std::size_t rest = size > first ? size - first : 0;
    const std::size_t needed = (here ? 0 : 1) + (rest + Room - 1) / Room;
    Block *taken = nullptr;
    try {
        for (std::size_t i = 0; i < needed; ++i)
            taken = new (Blocks::get().take()) Block{taken, Data};
    } catch (...) {
        while (taken) {
            Block *const next = taken->next;
            Blocks::get().give(taken);
            taken = next;
        }
        throw;
    }
    const auto link = [&] {
        Block *const block = taken;
        taken = taken->next;
        block->next = nullptr;
        if (tail)
            tail->next = block;
        else
            head = block;
        tail = block;
        return block;
    };
    std::size_t offset = start;
    if (!here) {
        link();
        offset = Data;
    }
    new (reinterpret_cast<std::uint8_t *>(tail) + offset) Record{std::uint32_t(size), 0, cost, since};
    if (count++ == 0)
        headOffset = offset;
    offset += sizeof(Record);
    tail->end = offset;
    if (rest == 0) {
        tail->end += size;
        pending = 0;
        return reinterpret_cast<std::uint8_t *>(tail) + offset;
    }
    // Spread over what is left of this block and the ones that follow by commit().
    pendingBlock = tail;
    pendingOffset = offset;
    pending = size;
    while (taken)
        link()->end = Data;
    return scratch(size);
}

void BacklogQueue::commit()
{
    if (pending == 0)
        return;
    const std::uint8_t *from = scratch(pending);
    std::size_t left = pending;
    Block *block = pendingBlock;
    std::size_t offset = pendingOffset;
    while (left > 0) {
        const std::size_t piece = std::min(left, BlockSize - offset);
        std::memcpy(reinterpret_cast<std::uint8_t *>(block) + offset, from, piece);
        block->end = offset + piece;
        from += piece;
        left -= piece;
        block = block->next;
        offset = sizeof(Block);
    }
    pending = 0;
    scratch(0);
}

BacklogQueue::Record *BacklogQueue::front() const
{
    return reinterpret_cast<Record *>(reinterpret_cast<std::uint8_t *>(head) + headOffset);
}

const std::uint8_t *BacklogQueue::frontBytes() const
{
    const std::size_t size = front()->size;
    const std::size_t start = headOffset + sizeof(Record);
    if (start + size <= head->end)
        return reinterpret_cast<const std::uint8_t *>(head) + start;
    std::uint8_t *const whole = scratch(size);
    std::size_t copied = 0;
    Block *block = head;
    std::size_t offset = start;
    while (copied < size) {
        if (offset == block->end) {
            block = block->next;
            offset = sizeof(Block);
        }
        const std::size_t piece = std::min(size - copied, block->end - offset);
        std::memcpy(whole + copied, reinterpret_cast<const std::uint8_t *>(block) + offset, piece);
        copied += piece;
        offset += piece;
    }
    return whole;
}

void BacklogQueue::doneReading()
{
    scratch(0);
}

std::size_t BacklogQueue::frontSize() const
{
    return front()->size;
}

std::size_t BacklogQueue::frontCost() const
{
    return std::size_t(front()->cost);
}

std::int64_t BacklogQueue::frontSince() const
{
    return front()->since;
}

BacklogQueue::Block *BacklogQueue::frontEnd(std::size_t &offset) const
{
    offset = headOffset + sizeof(Record);
    return at(head, offset, front()->size);
}

void BacklogQueue::popFront()
{
    if (--count == 0) {
        dropFrom(0);
        return;
    }
    std::size_t offset;
    Block *block = frontEnd(offset);
    // The next record begins in the next block when nothing more was written in this one.
    if (offset == block->end) {
        block = block->next;
        offset = sizeof(Block);
    } else
        offset = roundUp(offset, Align);
    while (head != block) {
        Block *const done = head;
        head = head->next;
        Blocks::get().give(done);
    }
    headOffset = offset;
}

void BacklogQueue::dropFrom(std::size_t keep)
{
    if (!head)
        return;
    Block *from = head;
    if (keep > 0) {
        // The front record stays; what follows it goes.
        std::size_t offset;
        Block *const last = frontEnd(offset);
        last->end = offset;
        from = last->next;
        last->next = nullptr;
        tail = last;
        count = 1;
    } else {
        head = tail = nullptr;
        headOffset = 0;
        count = 0;
    }
    while (from) {
        Block *const next = from->next;
        Blocks::get().give(from);
        from = next;
    }
}

std::size_t BacklogQueue::mappedBytes()
{
    return Blocks::get().mappedBytes();
}

void BacklogQueue::stopReturning()
{
    Blocks::get().stop();
}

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
            if (account.total.compare_exchange_weak(total, total + cost, std::memory_order_relaxed))
                return true;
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

void StreamBacklog::release(std::size_t bytes)
{
    if (bytes != 0)
        StreamBacklogAccount::get().total.fetch_sub(bytes, std::memory_order_relaxed);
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
