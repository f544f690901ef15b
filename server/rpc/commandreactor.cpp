#include "commandreactor.h"

#include "bytes.h"
#include "controller.h"
#include "corvaneservice.h"
#include "openstreams.h"

#include <QMutexLocker>

CommandReactor::CommandReactor(CorvaneService *service, std::string address)
    : service(service), address(std::move(address)), state(std::make_shared<State>(this))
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
    std::lock_guard lock(state->mutex);
    if (!std::exchange(state->finished, true)) {
        state->command.reset();
        Finish(OpenStreams::stopping());
    }
}

bool CommandReactor::takeStep()
{
    std::lock_guard lock(state->mutex);
    if (state->finished)
        return false;
    ++state->holds;
    return true;
}

bool CommandReactor::lastHold()
{
    if (--state->holds != 0 || !state->done)
        return false;
    state->reactor = nullptr;
    return true;
}

void CommandReactor::proceed(Step step)
{
    {
        std::lock_guard lock(state->mutex);
        if (!state->finished) {
            --state->holds;
            if (step == Step::Read)
                StartRead(&request);
            else
                StartWrite(&response);
            return;
        }
        if (!lastHold())
            return;
    }
    delete this;
}

void CommandReactor::finish(const grpc::Status &status)
{
    {
        std::lock_guard lock(state->mutex);
        if (!std::exchange(state->finished, true)) {
            state->command.reset();
            Finish(status);
        }
        if (!lastHold())
            return;
    }
    delete this;
}

void CommandReactor::letGo()
{
    {
        std::lock_guard lock(state->mutex);
        if (!lastHold())
            return;
    }
    delete this;
}

bool CommandReactor::gone()
{
    std::lock_guard lock(state->mutex);
    return state->gone();
}

void CommandReactor::OnCancel()
{
    // The stream ends now, whatever its controller's queue is doing: its connection goes, and so does a command
    // still waiting there.
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    if (!std::exchange(state->finished, true)) {
        state->command.reset();
        Finish(grpc::Status::CANCELLED);
    }
}

void CommandReactor::OnDone()
{
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
        if (state->holds != 0)
            return;
        state->reactor = nullptr;
    }
    delete this;
}

CommandReactor *CommandReactor::hold(State &state)
{
    std::lock_guard lock(state.mutex);
    if (state.reactor)
        ++state.holds;
    return state.reactor;
}

void CommandReactor::answer(State &state, std::optional<QByteArray> reply)
{
    CommandReactor *const reactor = hold(state);
    if (!reactor)
        return;
    // Given up before its turn: the controller never saw it, and nobody waits for its reply.
    if (!reply) {
        reactor->finish(grpc::Status::CANCELLED);
        return;
    }
    reactor->response.set_response(reply->constData(), size_t(reply->size()));
    reactor->proceed(Step::Write);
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
    // and the client's leaving only finish the stream). The queued command holds the stream's state, not the
    // reactor, which goes as soon as the stream is finished and gRPC is done with it.
    Controller &target = *controller;
    QByteArray command = bytesOf(request.command());
    QByteArray terminator = bytesOf(request.terminator());
    // A request with an empty command and an empty terminator writes nothing: it reads what the controller sends,
    // late replies included.
    const Controller::LinkUse kind = command.isEmpty() && terminator.isEmpty() ? Controller::LinkUse::WritesNothing
                                                                               : Controller::LinkUse::Writes;
    const int timeout = request.timeout();
    {
        std::lock_guard lock(state->mutex);
        if (!state->finished)
            state->command.emplace(std::move(command), std::move(terminator));
    }
    target.useLink(
        [state = state] {
            std::lock_guard lock(state->mutex);
            return state->gone();
        },
        // Null also when a late reply could not be put behind it within the command's time-out: the command is not
        // sent, and its client gets the empty reply of a command that failed.
        [state = state, timeout](Connection *link) {
            std::optional<std::pair<QByteArray, QByteArray>> taken;
            {
                std::lock_guard lock(state->mutex);
                taken.swap(state->command);
            }
            // Ended since the look at gone(): nothing reaches the controller, and nobody reads the empty reply.
            if (!link || !taken)
                return QByteArray();
            return link->clientCommand(taken->first, taken->second, timeout);
        },
        [state = state, controller = std::move(controller)](std::optional<QByteArray> reply) {
            if (!reply) {
                answer(*state, std::nullopt);
                return;
            }
            // With more commands waiting for the link, the next one goes to the controller before this reply goes
            // to the client.
            controller->afterJob([state, reply = std::move(*reply)] { answer(*state, reply); });
        },
        kind, timeout);
    letGo();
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
