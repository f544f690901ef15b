#pragma once

#include <functional>
#include <mutex>
#include <vector>

class QThread;
class QThreadPool;

// Descriptors held back for the start of the server's own threads.
//
// A thread with an event loop makes the descriptor that wakes that loop as it starts, and the event loop's library
// gives up the whole process when it finds none. So the reserve holds open descriptors of its own, which nothing
// else can take; a thread of the server starts with them let go, under the reserve's lock, and once its event loop
// is there they are taken back. Whatever a client brings in beside that (a connection, a controller) is let in only
// with the reserve full, under the same lock: while the process cannot give the reserve back what it lacks, nothing
// new comes in.
class DescriptorReserve
{
public:
    // The process's one reserve; it holds nothing until keep() sizes it.
    static DescriptorReserve &instance();

    // Sets how many descriptors the reserve holds and takes them; false when not all of them can be had.
    bool keep(int size);
    // Whether the reserve is full, once it has taken back what it lacks.
    bool refill();
    // Starts `thread` with the reserve let go for it and waits until the thread's event loop is there; then takes the
    // reserve back. Whether the thread runs: false when no thread can be had (no threads or memory left), or when the
    // reserve is not full (the thread is then not started).
    bool startThread(QThread &thread);
    // Starts `task` on `pool` as startThread starts a thread: with the reserve let go for the thread the pool may
    // start for it, waiting until the task has begun (the thread's event loop is there by then); then takes the
    // reserve back. When every thread of the pool is busy the task waits in the pool's queue for one of those,
    // which has its descriptors already. False, with `task` not started, when the reserve is not full.
    bool startInPool(QThreadPool &pool, std::function<void()> task);
    // Runs `open`, which takes one descriptor for something a client brings in, under the reserve's lock and only
    // with the reserve full; its result, or -1 when the reserve cannot be filled.
    int beside(const std::function<int()> &open);

private:
    DescriptorReserve() = default;

    // Both under `mutex`.
    bool fill();
    void letGo();

    std::mutex mutex;
    int size = 0;
    std::vector<int> held;
};
