#include "unsolicitedreactor.h"

#include "blockingwork.h"
#include "controller.h"

#include <QMutexLocker>

namespace {

const UnsolicitedType Kinds[] = {UnsolicitedType::Message, UnsolicitedType::Interrupt, UnsolicitedType::DataRecord};

// The kinds that at least one open stream of the controller wants. Called with the Controller's mutex held.
UnsolicitedType wanted(const Controller &controller)
{
    UnsolicitedType set = UnsolicitedType::None;
    for (const UnsolicitedType kind : Kinds)
        if (controller.subscriberCounts.value(kind) != 0)
            set = set | kind;
    return set;
}

} // namespace

UnsolicitedDataReactor::UnsolicitedDataReactor(std::shared_ptr<Controller> controller, int types)
    : controller(std::move(controller)), types(types), outbox(std::make_shared<Outbox>(this))
{
    if (!this->controller) {
        opening = false;
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
    }
}

UnsolicitedDataReactor::~UnsolicitedDataReactor() = default;

void UnsolicitedDataReactor::open()
{
    bool subscribed = false;
    if (Connection *link = controller->connection) {
        QMutexLocker lock(&controller->mutex);
        for (const UnsolicitedType kind : Kinds)
            if (hasType(UnsolicitedType(types), kind))
                ++controller->subscriberCounts[kind];
        counted = true;
        const UnsolicitedType set = wanted(*controller);
        subscribed = controller->call([link, set] { return link->subscribe(set); });
    }
    // A Controller without a link (its address named no kind of link) cannot deliver anything: refused like a
    // link that cannot subscribe.

    if (!subscribed) {
        finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Couldn't subscribe to unsolicited data!"));
    } else {
        Connection *link = controller->connection;
        const auto box = outbox;
        if (hasType(UnsolicitedType(types), UnsolicitedType::Message))
            connections.append(QObject::connect(
                link, &Connection::messageReceived, link,
                [box](const QByteArray &bytes) { enqueue(*box, int(UnsolicitedType::Message), bytes); },
                Qt::DirectConnection));
        if (hasType(UnsolicitedType(types), UnsolicitedType::Interrupt))
            connections.append(QObject::connect(
                link, &Connection::interruptReceived, link,
                [box](uint8_t status) {
                    enqueue(*box, int(UnsolicitedType::Interrupt), QByteArray(1, char(status)));
                },
                Qt::DirectConnection));
        if (hasType(UnsolicitedType(types), UnsolicitedType::DataRecord))
            connections.append(QObject::connect(
                link, &Connection::dataRecordReceived, link,
                [box](const QByteArray &bytes) { enqueue(*box, int(UnsolicitedType::DataRecord), bytes); },
                Qt::DirectConnection));
        // The client can tell from the headers that the subscription is in place.
        outbox->announce();
    }

    bool closeNow;
    {
        std::lock_guard lock(stateMutex);
        opening = false;
        closeNow = closeWhenOpened;
    }
    if (closeNow)
        close();
}

void UnsolicitedDataReactor::enqueue(Outbox &outbox, int type, const QByteArray &bytes)
{
    Rpc::UnsolicitedDataResponse message;
    message.set_type(type);
    message.set_bytes(bytes.constData(), size_t(bytes.size()));
    outbox.post(std::move(message));
}

void UnsolicitedDataReactor::finish(const grpc::Status &status)
{
    // The opening and a failed write may both want to end the stream: the first one does.
    if (outbox->close())
        Finish(status);
}

void UnsolicitedDataReactor::OnWriteDone(bool ok)
{
    if (ok)
        outbox->written();
    else
        finish(grpc::Status::CANCELLED);
}

void UnsolicitedDataReactor::OnCancel()
{
    // A write on a cancelled call fails, and that failure finishes the stream; the text never reaches the client.
    enqueue(*outbox, int(UnsolicitedType::Message), QByteArrayLiteral("Canceled"));
}

void UnsolicitedDataReactor::OnDone()
{
    {
        std::lock_guard lock(stateMutex);
        if (opening) {
            closeWhenOpened = true;
            return;
        }
    }
    // Re-subscribing the link waits for the controller: off gRPC's threads.
    runBlocking([this] { close(); });
}

void UnsolicitedDataReactor::close()
{
    for (const QMetaObject::Connection &connection : std::as_const(connections))
        QObject::disconnect(connection);
    outbox->close();
    if (controller && counted) {
        QMutexLocker lock(&controller->mutex);
        for (const UnsolicitedType kind : Kinds)
            if (hasType(UnsolicitedType(types), kind))
                --controller->subscriberCounts[kind];
        const UnsolicitedType set = wanted(*controller);
        Connection *link = controller->connection;
        controller->call([link, set] { return link->subscribe(set); });
    }
    delete this;
}
