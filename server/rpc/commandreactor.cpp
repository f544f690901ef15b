#include "commandreactor.h"

#include "bytes.h"
#include "controller.h"
#include "corvaneservice.h"
#include "openstreams.h"

#include <QMutexLocker>

CommandReactor::CommandReactor(CorvaneService *service, std::string address)
    : service(service), address(std::move(address))
{
}

CommandReactor::~CommandReactor()
{
    if (counted)
        service->releaseStream(address);
    service->streams.remove(this);
}

void CommandReactor::stop()
{
    // gRPC never runs a reaction inside Finish, StartRead or StartWrite, so they may be called under the lock.
    std::lock_guard lock(stateMutex);
    if (!std::exchange(finished, true))
        Finish(OpenStreams::stopping());
}

bool CommandReactor::takeStep()
{
    std::lock_guard lock(stateMutex);
    if (finished)
        return false;
    busy = true;
    return true;
}

void CommandReactor::proceed(Step step)
{
    {
        std::lock_guard lock(stateMutex);
        busy = false;
        if (!finished) {
            if (step == Step::Read)
                StartRead(&request);
            else
                StartWrite(&response);
            return;
        }
        if (!done)
            return;
    }
    end();
}

void CommandReactor::finish(const grpc::Status &status)
{
    {
        std::lock_guard lock(stateMutex);
        busy = false;
        if (!std::exchange(finished, true))
            Finish(status);
        if (!done)
            return;
    }
    end();
}

bool CommandReactor::gone()
{
    std::lock_guard lock(stateMutex);
    return cancelled || finished;
}

void CommandReactor::OnCancel()
{
    std::lock_guard lock(stateMutex);
    cancelled = true;
}

void CommandReactor::OnDone()
{
    {
        std::lock_guard lock(stateMutex);
        done = true;
        if (busy)
            return;
    }
    end();
}

void CommandReactor::end()
{
    delete this;
}

void CommandReactor::OnReadDone(bool ok)
{
    if (!takeStep())
        return;
    if (!ok) {
        finish(grpc::Status::CANCELLED);
        return;
    }
    if (!firstReadDone) {
        // The greeting: answered with the untouched, empty response and never sent to the controller.
        firstReadDone = true;
        proceed(Step::Write);
        return;
    }

    // Looked up again for every command, so that a replaced Controller is used from the next command on.
    std::shared_ptr<Controller> controller = service->controller(address);
    Connection *link = controller ? controller->connection : nullptr;
    if (!link) {
        // Nothing to ask: the empty reply goes out at once.
        response.clear_response();
        proceed(Step::Write);
        return;
    }
    // The command runs in the link's thread after whatever is queued there before it, and that thread writes the
    // reply: gRPC's thread goes back to work at once, and the command costs no hand-over beyond the one to the
    // link. Nothing else touches the request or the response meanwhile, since no read or write is pending (the stop
    // only finishes the stream).
    Controller &target = *controller;
    QByteArray command = bytesOf(request.command());
    QByteArray terminator = bytesOf(request.terminator());
    // A request with an empty command and an empty terminator writes nothing: it reads what the controller sends,
    // late replies included.
    const Controller::LinkUse kind = command.isEmpty() && terminator.isEmpty() ? Controller::LinkUse::WritesNothing
                                                                               : Controller::LinkUse::Writes;
    const int timeout = request.timeout();
    target.useLink(
        [this] { return gone(); },
        // Null also when a late reply could not be put behind it within the command's time-out: the command is
        // not sent, and its client gets the empty reply of a command that failed.
        [command = std::move(command), terminator = std::move(terminator), timeout](Connection *link) {
            if (!link)
                return QByteArray();
            return link->clientCommand(command, terminator, timeout);
        },
        [this, controller = std::move(controller)](std::optional<QByteArray> reply) {
            // Given up before its turn: the controller never saw it, and nobody waits for its reply.
            if (!reply) {
                finish(grpc::Status::CANCELLED);
                return;
            }
            // With more commands waiting for the link, the next one goes to the controller before this reply goes
            // to the client.
            controller->afterJob([this, reply = std::move(*reply)] {
                response.set_response(reply.constData(), size_t(reply.size()));
                proceed(Step::Write);
            });
        },
        kind, timeout);
}

void CommandReactor::OnWriteDone(bool ok)
{
    if (!takeStep())
        return;
    if (!ok) {
        finish(grpc::Status::CANCELLED);
        return;
    }
    proceed(Step::Read);
}
