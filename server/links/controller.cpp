#include "controller.h"

#include "descriptorreserve.h"

#include <QDebug>
#include <QStringDecoder>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

namespace {

// The address as text: null when its bytes are not UTF-8 (such an address names nothing, and must reach no
// file name, lock file or host lookup). A byte order mark stays part of the text, as it would in any other place.
QString addressText(const std::string &address)
{
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decode(QByteArrayView(address.data(), qsizetype(address.size())));
    if (decode.hasError())
        return QString();
    // An empty address decodes to an empty, not a null text.
    if (text.isNull())
        text = QLatin1String("");
    return text;
}

// Where the ends go that find no thread of their own: one thread, there from the first Controller on, that runs them
// one after the other. It has no event loop and holds no descriptor.
class Ender
{
public:
    void post(std::function<void()> end)
    {
        {
            std::lock_guard lock(mutex);
            ends.push_back(std::move(end));
        }
        wake.notify_one();
    }

    void run()
    {
        for (;;) {
            std::function<void()> end;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !ends.empty(); });
                end = std::move(ends.front());
                ends.pop_front();
            }
            end();
        }
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ends;
};

// The ender, started by the first call that finds none; null while no thread can be had for it. It lives as long as
// the process.
Ender *ender()
{
    static std::mutex mutex;
    static Ender *started = nullptr;
    std::lock_guard lock(mutex);
    if (!started) {
        auto *candidate = new Ender();
        try {
            std::thread([candidate] { candidate->run(); }).detach();
            started = candidate;
        } catch (const std::system_error &) {
            delete candidate;
        }
    }
    return started;
}

bool startOwnThread(const std::function<void()> &end)
{
    try {
        std::thread(end).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

} // namespace

Controller::EndThreadStart Controller::startEndThread = startOwnThread;

Controller::Controller(const std::string &address, const LinkFactory &makeLink)
{
    // The thread's event loop makes a descriptor as it starts: the reserve is let go for it.
    threadStarted = DescriptorReserve::instance().startThread(thread);
    context = new QObject();
    if (!threadStarted)
        return;
    context->moveToThread(&thread);
    // The link is built in its own thread, so that its sockets, port and timers belong to that thread; as the
    // first job, so that only the jobs behind it wait for its opening.
    post([this, address, makeLink] { openLink(address, makeLink); });
}

Controller::~Controller()
{
    if (!threadStarted) {
        delete context;
        return;
    }
    post([this] { endLink(); });
    thread.wait();
    // Work that the link queued on its way out finds nothing to do.
    std::lock_guard lock(jobsMutex);
    jobs.clear();
}

std::shared_ptr<Controller> Controller::share(const std::string &address, const LinkFactory &makeLink,
                                              std::function<void()> ended, std::function<void()> ending)
{
    // Its end needs a thread when none of its own can be had: the ender is there before the first Controller.
    if (!ender()) {
        qCritical() << "No thread for a controller link";
        return nullptr;
    }
    auto *controller = new Controller(address, makeLink);
    if (!controller->hasThread()) {
        qCritical() << "No thread for a controller link";
        delete controller;
        return nullptr;
    }
    return std::shared_ptr<Controller>(controller, [ended, ending](Controller *controller) {
        if (ending)
            ending();
        end(controller, ended);
    });
}

void Controller::end(Controller *controller, std::function<void()> ended)
{
    const auto finish = [ended, controller] {
        delete controller;
        if (ended)
            ended();
    };
    // The end waits for the link's goodbye and its thread: on a thread of its own, so that it holds up neither the
    // thread that let go (one of gRPC's, or the link's own, which it waits for) nor anybody else.
    if (startEndThread(finish))
        return;
    // No thread to be had: the ender, there since before this Controller, ends it behind the ends it has already,
    // each of them as long as a link's goodbye. The thread that let go goes on at once all the same.
    qCritical() << "No thread to end a controller link in; it ends behind the others";
    ender()->post(finish);
}

void Controller::openLink(const std::string &address, const LinkFactory &makeLink)
{
    QMutexLocker lock(&mutex);
    const QString text = addressText(address);
    if (text.isNull())
        return;
    connection = makeLink(context, text);
    if (!connection)
        return;
    // What the link starts on its own (the serial port watch) is a job like every other use of the link: it never
    // runs inside another one's wait, nor lets another run inside its own.
    connection->queueOwnWork = [this](std::function<void()> work) {
        useLink(
            {},
            [work = std::move(work)](Connection *link) {
                if (link)
                    work();
            },
            [](bool) {}, LinkUse::WritesNothing);
    };
}

Connection *Controller::beginUse(LinkUse kind, std::optional<int> timeoutMs)
{
    // A call that could not bring its link into step sends nothing: it fails as on a link that is not there.
    if (kind == LinkUse::Writes && connection && !connection->bringIntoStep(timeoutMs))
        return nullptr;
    return connection;
}

void Controller::endLink()
{
    {
        QMutexLocker lock(&mutex);
        delete std::exchange(connection, nullptr);
    }
    // The port and whatever else the link left on the context go with it, in this thread, as it finishes.
    context->deleteLater();
    thread.quit();
}

void Controller::post(std::function<void()> job)
{
    bool schedule;
    {
        std::lock_guard lock(jobsMutex);
        jobs.push_back(std::move(job));
        schedule = !jobsScheduled;
        jobsScheduled = true;
    }
    if (schedule)
        QMetaObject::invokeMethod(context, [this] { runJobs(); }, Qt::QueuedConnection);
}

void Controller::runJobs()
{
    // A job that waits in a local event loop (the serial link's read) lets posted events through: the next job
    // waits for the end of this one all the same.
    if (inJob)
        return;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(jobsMutex);
            if (jobs.empty()) {
                jobsScheduled = false;
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Work left by the job before is due by the end of this one at the latest.
        leftWorkDue = bool(leftWork);
        inJob = true;
        job();
        inJob = false;
        // What the job held goes before the next one starts.
        job = nullptr;
        if (leftWorkDue)
            runLeftWork();
    }
}

void Controller::afterJob(std::function<void()> work)
{
    bool more;
    {
        std::lock_guard lock(jobsMutex);
        more = !jobs.empty();
    }
    // One piece of left work at a time: what the job before left has waited long enough.
    runLeftWork();
    if (more && connection) {
        leftWork = std::move(work);
        leftWorkDue = false;
        connection->whileWaiting = [this] { runLeftWork(); };
    } else {
        work();
    }
}

void Controller::runLeftWork()
{
    leftWorkDue = false;
    if (connection)
        connection->whileWaiting = nullptr;
    if (leftWork)
        std::exchange(leftWork, nullptr)();
}
