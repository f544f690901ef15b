#pragma once

#include "connection.h"
#include "linkcall.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

// Owns the link to one controller address: the link object, the thread it lives and works in, and the mutex that
// serialises every use of it. Shared by the RPC service's registry, its streams and its calls; ends with the last
// share. Its end waits for its thread, so it must not come in that thread: whoever may release the last share
// there (a job that holds a share) hands the end to another thread, as the RPC service's shares do.
//
// Work on the link reaches the link's thread as jobs, queued in order and run there one at a time; each takes
// `mutex` in the link's thread for its use of the link. Nobody holds `mutex` while waiting for the link's thread,
// so a job never waits for a caller that waits for it.
class Controller
{
public:
    // Builds the link for an address in the link's thread (parent, address); Connection::create unless a test
    // brings a link of its own.
    using LinkFactory = std::function<Connection *(QObject *parent, const QString &address)>;

    explicit Controller(const std::string &address, const LinkFactory &makeLink = Connection::create);
    ~Controller();

    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Whether the link reports itself connected; false when the address named no known kind of link.
    bool isConnected();

    // Queues a job for the link's thread and returns at once. Jobs run one after the other in the order they were
    // queued, each to its end before the next starts, also when a job waits in a local event loop. The caller
    // keeps the Controller alive until the job has run (a share captured by the job does that).
    void post(std::function<void()> job);

    // For a job, in the link's thread: what is left to do after its link operation that needs neither the link
    // nor `mutex` (the answer to a client). With no other job waiting it runs at once; otherwise it overlaps with
    // the next job: it runs as soon as that job's command waits for the controller, or after that job at the
    // latest.
    void afterJob(std::function<void()> work);

    // Runs a link operation in the link's thread under `mutex`, after the jobs queued before it, and returns its
    // result; the caller waits meanwhile, so never on gRPC's threads. The caller has checked that there is a link
    // and does not hold `mutex`. From the link's own thread (inside a job, which holds `mutex`) it runs at once.
    template <typename Operation>
    auto call(Operation &&operation) -> std::invoke_result_t<Operation>
    {
        using Result = std::invoke_result_t<Operation>;
        if constexpr (std::is_void_v<Result>) {
            call([&] {
                operation();
                return true;
            });
        } else {
            if (QThread::currentThread() == &thread)
                return operation();
            // The result travels in a shared state that outlives both sides: the job may still be on its way out
            // of the hand-over when the caller has its result and is gone.
            auto done = std::make_shared<std::promise<Result>>();
            std::future<Result> result = done->get_future();
            post([this, &operation, done] {
                QMutexLocker lock(&mutex);
                Result value = operation();
                lock.unlock();
                done->set_value(std::move(value));
            });
            return result.get();
        }
    }

    Connection *connection = nullptr; // null when the address is of no known kind
    QThread thread;
    QObject *context = nullptr;
    QMap<UnsolicitedType, quint64> subscriberCounts;
    // Per client (its peer text), the kinds that its open UnsolicitedData streams want: the union over
    // `peerSubscriberCounts`, kept up to date as its streams open and end. Entries stay, at 0, once a client's
    // streams have all ended.
    QMap<std::string, int> peerTypes;
    QMap<std::string, QMap<UnsolicitedType, quint64>> peerSubscriberCounts;
    QMutex mutex;

private:
    // Runs the queued jobs in the link's thread until none is left.
    void runJobs();
    // Runs the work that afterJob left for the next job's wait, if it has not run yet.
    void runLeftWork();

    std::mutex jobsMutex;
    std::deque<std::function<void()>> jobs;
    // A run of the jobs is asked for or under way: a new job needs no other.
    bool jobsScheduled = false;
    // The link's thread is inside a job; a run asked for from a local event loop of that job leaves the jobs to
    // the run that is under way. Touched in the link's thread only.
    bool inJob = false;
    // What afterJob left to overlap with the next job, and whether it is due at the end of the job under way.
    // Touched in the link's thread only.
    std::function<void()> leftWork;
    bool leftWorkDue = false;
};
