#include "blockingwork.h"

#include <QThreadPool>

namespace {

// Enough threads for every controller to have an operation running and callers waiting behind it; beyond that,
// work waits in the pool's queue rather than being refused.
constexpr int MaxBlockingThreads = 512;
constexpr int IdleThreadExpiryMs = 30000;

QThreadPool *pool()
{
    static QThreadPool *const instance = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(MaxBlockingThreads);
        p->setExpiryTimeout(IdleThreadExpiryMs);
        return p;
    }();
    return instance;
}

thread_local bool blockingThread = false;

} // namespace

void runBlocking(std::function<void()> work)
{
    pool()->start([work = std::move(work)] {
        blockingThread = true;
        work();
    });
}

bool onBlockingThread()
{
    return blockingThread;
}
