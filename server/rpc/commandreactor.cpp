#include "commandreactor.h"

#include "blockingwork.h"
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
    // The end of the stream may wait for the Controller's other holders and end its thread.
    runBlocking([this] { delete this; });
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

    // The command waits for the controller (and for its other users): off gRPC's threads. Nothing else touches
    // the reactor meanwhile, since no read or write is pending.
    runBlocking([this] { runCommand(); });
}

void CommandReactor::runCommand()
{
    // Looked up again for every command, so that a replaced Controller is used from the next command on.
    QByteArray reply;
    if (const std::shared_ptr<Controller> controller = service->controller(address)) {
        const QByteArray command = bytesOf(request.command());
        const QByteArray terminator = bytesOf(request.terminator());
        const int timeout = request.timeout();
        QMutexLocker lock(&controller->mutex);
        if (Connection *link = controller->connection)
            reply = controller->call([=] { return link->command(command, terminator, timeout); });
    }
    response.set_response(reply.constData(), size_t(reply.size()));
    StartWrite(&response);
}

void CommandReactor::OnWriteDone(bool ok)
{
    if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
    }
    StartRead(&request);
}
