#include "progressreactor.h"

#include "blockingwork.h"
#include "controller.h"

ProgressReactor::ProgressReactor(std::shared_ptr<Controller> controller)
    : controller(std::move(controller)), outbox(std::make_shared<Outbox>())
{
    outbox->reactor = this;
    if (!this->controller) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    // A Controller whose address named no known link has nothing to report: the stream stays open, silent.
    if (Connection *link = this->controller->connection) {
        progressConnection = QObject::connect(
            link, &Connection::progress, link,
            [box = outbox](size_t current, size_t max) {
                Rpc::ProgressResponse message;
                // Only the low 32 bits travel.
                message.set_current(uint32_t(current));
                message.set_max(uint32_t(max));
                enqueue(box, std::move(message));
            },
            Qt::DirectConnection);
    }
}

ProgressReactor::~ProgressReactor() = default;

void ProgressReactor::enqueue(const std::shared_ptr<Outbox> &box, Rpc::ProgressResponse message)
{
    const Rpc::ProgressResponse *start = nullptr;
    ProgressReactor *reactor = nullptr;
    {
        std::lock_guard lock(box->queueMutex);
        if (!box->reactor)
            return;
        box->queue.push_back(std::move(message));
        // Only one write is ever in flight: the front of the queue, which stays put until its write is done. A
        // queue that was empty has no write in flight and no finish under way, so the reactor outlives the
        // write started below; the lock is not held across it, whatever thread gRPC completes it on.
        if (box->queue.size() == 1) {
            start = &box->queue.front();
            reactor = box->reactor;
        }
    }
    if (start)
        reactor->StartWrite(start);
}

void ProgressReactor::OnWriteDone(bool ok)
{
    const Rpc::ProgressResponse *next = nullptr;
    {
        std::lock_guard lock(outbox->queueMutex);
        if (ok) {
            outbox->queue.pop_front();
            if (!outbox->queue.empty())
                next = &outbox->queue.front();
        }
    }
    if (ok) {
        if (next)
            StartWrite(next);
        return;
    }
    // The failed message stays at the front, so no later report starts another write.
    QObject::disconnect(progressConnection);
    bool cancelled;
    {
        std::lock_guard lock(outbox->queueMutex);
        cancelled = outbox->cancelled;
    }
    if (cancelled)
        Finish(grpc::Status::OK);
    else
        Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected failure"));
}

void ProgressReactor::OnCancel()
{
    if (!controller)
        return; // refused at opening: already finished
    {
        std::lock_guard lock(outbox->queueMutex);
        outbox->cancelled = true;
    }
    // A write on a cancelled call fails; that failure finishes the stream.
    enqueue(outbox, Rpc::ProgressResponse());
}

void ProgressReactor::OnDone()
{
    QObject::disconnect(progressConnection);
    {
        std::lock_guard lock(outbox->queueMutex);
        outbox->reactor = nullptr;
    }
    // Releasing the Controller share may end the Controller, which waits for its thread.
    runBlocking([this] { delete this; });
}
