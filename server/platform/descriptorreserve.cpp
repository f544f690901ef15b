#include "descriptorreserve.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <memory>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

DescriptorReserve &DescriptorReserve::instance()
{
    static DescriptorReserve reserve;
    return reserve;
}

bool DescriptorReserve::keep(int size)
{
    std::lock_guard lock(mutex);
    this->size = size;
    while (int(held.size()) > size) {
        ::close(held.back());
        held.pop_back();
    }
    return fill();
}

bool DescriptorReserve::refill()
{
    std::lock_guard lock(mutex);
    return fill();
}

bool DescriptorReserve::startThread(QThread &thread)
{
    std::lock_guard lock(mutex);
    // Only a full reserve is sure to leave the thread what it needs, whatever takes descriptors meanwhile.
    if (!fill())
        return false;
    letGo();
    // The thread's event loop, and with it the descriptor that wakes it, is there before `started` goes out.
    QSemaphore started;
    const QMetaObject::Connection connection = QObject::connect(
        &thread, &QThread::started, &thread, [&started] { started.release(); }, Qt::DirectConnection);
    thread.start(QThread::InheritPriority);
    const bool runs = thread.isRunning() || thread.isFinished();
    if (runs)
        started.acquire();
    QObject::disconnect(connection);
    // What cannot be taken back now is taken back by the next refill: until then nothing new comes in.
    fill();
    return runs;
}

bool DescriptorReserve::startInPool(QThreadPool &pool, std::function<void()> task)
{
    std::lock_guard lock(mutex);
    if (!fill())
        return false;
    // The task may begin after this call has returned (see below): what it signals outlives the call.
    auto begun = std::make_shared<QSemaphore>();
    const std::function<void()> run = [begun, task = std::move(task)] {
        begun->release();
        task();
    };
    letGo();
    // A thread that is free, or a new one: the task begins at once.
    const bool started = pool.tryStart(run);
    if (started)
        begun->acquire();
    fill();
    // Every thread busy: the task waits for one of them, which started long ago; none is started for it.
    if (!started)
        pool.start(run);
    return true;
}

int DescriptorReserve::beside(const std::function<int()> &open)
{
    std::lock_guard lock(mutex);
    if (!fill()) {
        errno = EMFILE;
        return -1;
    }
    return open();
}

bool DescriptorReserve::fill()
{
    while (int(held.size()) < size) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        held.push_back(fd);
    }
    return true;
}

void DescriptorReserve::letGo()
{
    for (const int fd : held)
        ::close(fd);
    held.clear();
}
