#include "commandreactor.h"

#include "bytes.h"
#include "controller.h"
#include "corvaneservice.h"

#include <QMutexLocker>

CommandReactor::CommandReactor(CorvaneService *service, std::string address)
    : service(service), address(std::move(address))
{
}

CommandReactor::~CommandReactor()
{
    if (!address.empty())
        service->releaseStream(address);
}

void CommandReactor::OnDone()
{
    delete this;
}

void CommandReactor::OnReadDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    if (!firstReadDone) {
        // The greeting: answered with the untouched, empty response and never sent to the controller.
        firstReadDone = true;
        StartWrite(&response);
        return;
    }

    // Looked up again for every command, so that a replaced Controller is used from the next command on.
    std::shared_ptr<Controller> controller = service->controller(address);
    Connection *link = controller ? controller->connection : nullptr;
    if (!link) {
        // Nothing to ask: the empty reply goes out at once.
        response.clear_response();
        StartWrite(&response);
        return;
    }
    // The command runs in the link's thread after whatever is queued there before it, and that thread writes the
    // reply: gRPC's thread goes back to work at once, and the command costs no hand-over beyond the one to the
    // link. Nothing else touches the reactor meanwhile, since no read or write is pending.
    Controller &target = *controller;
    target.post([this, controller = std::move(controller), link, command = bytesOf(request.command()),
                 terminator = bytesOf(request.terminator()), timeout = request.timeout()] {
        QByteArray reply;
        {
            QMutexLocker lock(&controller->mutex);
            reply = link->command(command, terminator, timeout);
        }
        // With more commands waiting for the link, the next one goes to the controller before this reply goes
        // to the client.
        controller->afterJob([this, reply] {
            response.set_response(reply.constData(), size_t(reply.size()));
            StartWrite(&response);
        });
    });
}

void CommandReactor::OnWriteDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    StartRead(&request);
}
