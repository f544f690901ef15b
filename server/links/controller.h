#pragma once

#include "connection.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// Owns the link to one controller address: the link object, the thread it lives and works in, and the mutex that
// serialises every use of it. Shared by the RPC service's registry, its streams and its calls; ends with the last
// share.
//
// Work on the link reaches the link's thread as jobs, queued in order and run there one at a time; each takes
// `mutex` in the link's thread for its use of the link. The first job builds the link, so construction returns at
// once and a controller that is slow to answer delays only the jobs queued behind it. Callers do not wait for a
// job: a job finishes its caller's business from the link's thread (answers a call, starts a stream's next read).
// Nobody holds `mutex` while waiting for the link's thread, so a job never waits for a caller that waits for it.
//
// The end of a Controller is a job too, the last one: it ends the link in the link's thread (the link may say
// goodbye to its controller on the way), and the end waits for that thread. A Controller made by `share` is
// therefore ended on a thread of its own when its last share goes, whichever thread lets go of it.
class Controller
{
public:
    // Builds the link for an address in the link's thread (parent, address); Connection::create unless a test
    // brings a link of its own.
    using LinkFactory = std::function<Connection *(QObject *parent, const QString &address)>;

    // The address is the bytes a client sent. One that is not UTF-8 text names no link: the Controller then has
    // none, as for an address of no known kind.
    explicit Controller(const std::string &address, const LinkFactory &makeLink = Connection::create);
    // Ends the link in its thread and waits for that thread; never call it in the link's thread.
    ~Controller();

    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // A Controller whose end, when the last share goes, runs on a thread of its own; `ending`, when given, is
    // called as the last share goes (in the thread that let go of it), and `ended` once the end is over, the link
    // closed. Null, with nothing left behind and neither called, when the link's thread (or the first time, the
    // thread that takes the ends that find no thread of their own) cannot be started.
    static std::shared_ptr<Controller> share(const std::string &address,
                                             const LinkFactory &makeLink = Connection::create,
                                             std::function<void()> ended = {}, std::function<void()> ending = {});

    // Starts a thread of its own that runs `end` (a Controller's end); false, with `end` kept, when no thread can be
    // had. Tests put one in place that fails.
    using EndThreadStart = bool (*)(const std::function<void()> &end);
    static EndThreadStart startEndThread;

    // Whether the link's thread runs; when it could not be started (no threads or memory left), the Controller
    // has no link and runs no job.
    bool hasThread() const { return threadStarted; }

    // Queues a job for the link's thread and returns at once. Jobs run one after the other in the order they were
    // queued, each to its end before the next starts, also when a job waits in a local event loop. The caller
    // keeps the Controller alive until the job has run (a share captured by the job does that).
    void post(std::function<void()> job);

    // For a job, in the link's thread: what is left to do after its link operation that needs neither the link
    // nor `mutex` (the answer to a client). With no other job waiting it runs at once; otherwise it overlaps with
    // the next job: it runs as soon as that job's command waits for the controller, or after that job at the
    // latest.
    void afterJob(std::function<void()> work);

    // Whether the caller a use of the link works for has gone: cancelled its call, let its deadline pass, ended
    // its stream. Asked when the use's turn comes; unset for work nobody can give up (the link's own, a stream's
    // end).
    using Gone = std::function<bool()>;

    // What a use of the link does to the controller. A client's call that writes to it (a command, a download, the
    // set-up or withdrawal of a subscription) begins with the link brought into step with the controller
    // (Connection::bringIntoStep): reply bytes that wait on the link, which none of its commands asked for, are
    // dropped, and while a reply is owed, everything up to the reply to a command of the link's own; inside the
    // call nothing more is dropped. A use that writes nothing (a look at the link's state, a client's read)
    // leaves them for a client to read.
    enum class LinkUse { WritesNothing, Writes };

    // A use of the link, the one way work reaches it: queued as a job, and when its turn comes, in the link's
    // thread, `use(connection)` runs under `mutex` (the link null when the address named none, or when a use that
    // writes could not bring it into step within `timeoutMs`, the call's time-out: the link's command time-out
    // unless given; the link's last error then says why), unless `gone` answers true by then: the caller has
    // left, and nothing touches the controller for it. While the use runs, the link asks `gone` too, so that a
    // wait for the controller (the one that brings it into step included) ends soon after the caller has left
    // (Connection::setCaller). `handOn` then gets what `use` returned, outside `mutex` and still in the link's
    // thread, to hand it on (through afterJob where that may overlap with the next job): a std::optional that is
    // empty when `use` did not run, or for a `use` without a result, whether it ran. The caller keeps the
    // Controller alive until then (a share captured by `handOn` does that). Every use names its kind, so that
    // none that writes can leave out the drop.
    template <typename Use, typename HandOn>
    void useLink(Gone gone, Use use, HandOn handOn, LinkUse kind,
                 std::optional<int> timeoutMs = std::nullopt)
    {
        post([this, gone = std::move(gone), use = std::move(use), handOn = std::move(handOn), kind,
              timeoutMs]() mutable {
            using Result = std::invoke_result_t<Use &, Connection *>;
            const bool wanted = !gone || !gone();
            if constexpr (std::is_void_v<Result>) {
                if (wanted) {
                    QMutexLocker lock(&mutex);
                    const CallerOfUse caller(connection, gone);
                    use(beginUse(kind, timeoutMs));
                }
                handOn(wanted);
            } else {
                std::optional<Result> result;
                if (wanted) {
                    QMutexLocker lock(&mutex);
                    const CallerOfUse caller(connection, gone);
                    result.emplace(use(beginUse(kind, timeoutMs)));
                }
                handOn(std::move(result));
            }
        });
    }

    // Runs an operation in the link's thread under `mutex`, after the jobs queued before it, and returns its
    // result. The caller waits meanwhile, so only a thread that may wait for this controller calls it (never one
    // of the RPC service's). From the link's own thread (inside a job, which holds `mutex`) it runs at once.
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
            useLink({}, [&operation](Connection *) { return operation(); },
                    [done](std::optional<Result> value) { done->set_value(std::move(*value)); },
                    LinkUse::WritesNothing);
            return result.get();
        }
    }

    // Set by the first job and unchanged until the last one, which deletes the link and clears it (jobs, and
    // threads that found the Controller in the RPC service's registry, which takes it up only after the first job,
    // read it; the last job runs only once every share has gone). Null when the address named no known link.
    Connection *connection = nullptr;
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
    // For the time of a use: the link knows whom it works for (Connection::setCaller).
    class CallerOfUse
    {
    public:
        CallerOfUse(Connection *link, const Gone &gone) : link(link)
        {
            if (link && gone)
                link->setCaller(gone);
        }
        ~CallerOfUse()
        {
            if (link)
                link->setCaller({});
        }
        CallerOfUse(const CallerOfUse &) = delete;
        CallerOfUse &operator=(const CallerOfUse &) = delete;

    private:
        Connection *link;
    };

    // The start of a use of the link, under `mutex`: what its kind asks for before it touches the controller. The
    // link the use may work on; null when there is none, or when it could not be brought into step.
    Connection *beginUse(LinkUse kind, std::optional<int> timeoutMs);
    // The first job: builds the link in its thread and hands it the way to queue its own work.
    void openLink(const std::string &address, const LinkFactory &makeLink);
    // The last job: ends the link in its thread, then the thread.
    void endLink();
    // Runs the queued jobs in the link's thread until none is left.
    void runJobs();
    // Runs the work that afterJob left for the next job's wait, if it has not run yet.
    void runLeftWork();

    // Ends a Controller made by `share` whose last share has gone, on a thread of its own, or when none can be had, on
    // the one thread that takes such ends; never on the thread that let go.
    static void end(Controller *controller, std::function<void()> ended);

    bool threadStarted = false;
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
