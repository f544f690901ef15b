#include "controller.h"

Controller::Controller(const std::string &address, const LinkFactory &makeLink)
{
    thread.start(QThread::InheritPriority);
    context = new QObject();
    context->moveToThread(&thread);

    QMutexLocker lock(&mutex);
    const QString text = QString::fromUtf8(address.data(), qsizetype(address.size()));
    // The link is built in its own thread, so that its sockets, port and timers belong to that thread.
    callIn(context, [this, &text, &makeLink] { connection = makeLink(context, text); });
}

Controller::~Controller()
{
    {
        QMutexLocker lock(&mutex);
        if (connection)
            connection->deleteLater();
        thread.quit();
        // Pending deferred deletions run in the thread before it ends: the link closes in its own thread.
        thread.wait();
    }
    delete context;
}

bool Controller::isConnected()
{
    if (!connection)
        return false;
    return call([link = connection] { return link->isConnected(); });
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
