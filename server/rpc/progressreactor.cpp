#include "progressreactor.h"

#include "clientconnections.h"
#include "controller.h"
#include "openstreams.h"

ProgressReactor::ProgressReactor(grpc::CallbackServerContext *context, const std::string &address,
                                 std::shared_ptr<Controller> controller, OpenStreams &streams)
    : controller(std::move(controller)), streams(streams),
      outbox(StreamOutbox<Rpc::ProgressResponse>::create(
          this, context,
          QStringLiteral("Progress stream of %1 for %2")
              .arg(QString::fromStdString(address), QString::fromStdString(ClientConnections::peer(context)))))
{
    if (!this->controller) {
        outbox->close();
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    if (!streams.add(this, [this] { stop(); })) {
        outbox->close();
        Finish(OpenStreams::stopping());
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
                box->post(std::move(message));
            },
            Qt::DirectConnection);
    }
    outbox->announce();
}

ProgressReactor::~ProgressReactor()
{
    streams.remove(this);
}

void ProgressReactor::stop()
{
    if (outbox->close())
        Finish(OpenStreams::stopping());
}

void ProgressReactor::OnWriteDone(bool ok)
{
    if (ok) {
        outbox->written();
        return;
    }
    QObject::disconnect(progressConnection);
    // The failed write was the last one handed to gRPC: nothing queued goes out any more.
    if (outbox->discard()) {
        if (cancelled)
            Finish(grpc::Status::OK);
        else
            Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected failure"));
    }
}

void ProgressReactor::OnCancel()
{
    cancelled = true;
    // A write on a cancelled call fails; that failure finishes the stream.
    outbox->post(Rpc::ProgressResponse());
}

void ProgressReactor::OnDone()
{
    QObject::disconnect(progressConnection);
    outbox->discard();
    // A last share of the Controller ends it on a thread of its own.
    delete this;
}
