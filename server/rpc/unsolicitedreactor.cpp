#include "unsolicitedreactor.h"

#include "clientconnections.h"
#include "controller.h"
#include "openstreams.h"

namespace {

const UnsolicitedType Kinds[] = {UnsolicitedType::Message, UnsolicitedType::Interrupt, UnsolicitedType::DataRecord};

// The kinds that at least one of the counted streams wants.
UnsolicitedType wanted(const QMap<UnsolicitedType, quint64> &counts)
{
    UnsolicitedType set = UnsolicitedType::None;
    for (const UnsolicitedType kind : Kinds)
        if (counts.value(kind) != 0)
            set = set | kind;
    return set;
}

// Counts a stream's kinds in (delta 1) or out (delta -1), quint64 arithmetic wrapping as it should.
void count(QMap<UnsolicitedType, quint64> &counts, int types, quint64 delta)
{
    for (const UnsolicitedType kind : Kinds)
        if (hasType(UnsolicitedType(types), kind))
            counts[kind] += delta;
}

// A client's streams on the controller: counted in or out, and what the client is subscribed to now. Called with
// the Controller's mutex held.
void countPeer(Controller &controller, const std::string &peer, int types, quint64 delta)
{
    QMap<UnsolicitedType, quint64> &counts = controller.peerSubscriberCounts[peer];
    count(counts, types, delta);
    controller.peerTypes[peer] = int(wanted(counts));
    if (wanted(counts) == UnsolicitedType::None)
        controller.peerSubscriberCounts.remove(peer);
}

} // namespace

UnsolicitedDataReactor::UnsolicitedDataReactor(grpc::CallbackServerContext *context, const std::string &address,
                                               std::shared_ptr<Controller> controller, int types, OpenStreams &streams)
    : controller(std::move(controller)), types(types), peer(ClientConnections::peer(context)), streams(streams),
      outbox(Outbox::create(this, context,
                            QStringLiteral("UnsolicitedData stream of %1 for %2")
                                .arg(QString::fromStdString(address), QString::fromStdString(peer))))
{
    if (!this->controller) {
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Controller not connected!"));
        return;
    }
    if (!streams.add(this, [this] { stop(); })) {
        finish(OpenStreams::stopping());
        return;
    }
    // The subscription waits for the controller: a job of its own, behind whatever runs there.
    open();
}

UnsolicitedDataReactor::~UnsolicitedDataReactor()
{
    streams.remove(this);
}

void UnsolicitedDataReactor::stop()
{
    // An opening still to come finds the stream finished: what it subscribes is withdrawn again by the stream's
    // end, the job after it.
    finish(OpenStreams::stopping());
}

void UnsolicitedDataReactor::open()
{
    // The counts and the subscription change together under the Controller's mutex, so that each subscription
    // sees the counts the one before it left. A stream given up before its turn (cancelled, past its deadline,
    // ended by the stop) subscribes nothing; its end follows.
    controller->useLink(
        [this] { return cancelled || outbox->closed(); },
        [this](Connection *link) {
            // A Controller without a link (its address named no kind of link) cannot deliver anything: refused
            // like a link that cannot subscribe.
            if (!link)
                return;
            count(controller->subscriberCounts, types, 1);
            counted = true;
            subscribed = link->subscribe(wanted(controller->subscriberCounts));
            // The client is subscribed to what its open streams want; a refused stream is none of them.
            if (subscribed)
                countPeer(*controller, peer, types, 1);
        },
        [this](bool ran) {
            if (ran)
                hookUp();
        },
        Controller::LinkUse::Writes);
}

void UnsolicitedDataReactor::hookUp()
{
    if (!subscribed) {
        finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Couldn't subscribe to unsolicited data!"));
        return;
    }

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
            [box](uint8_t status) { enqueue(*box, int(UnsolicitedType::Interrupt), QByteArray(1, char(status))); },
            Qt::DirectConnection));
    if (hasType(UnsolicitedType(types), UnsolicitedType::DataRecord))
        connections.append(QObject::connect(
            link, &Connection::dataRecordReceived, link,
            [box](const QByteArray &bytes) { enqueue(*box, int(UnsolicitedType::DataRecord), bytes); },
            Qt::DirectConnection));
    // The client can tell from the headers that the subscription is in place.
    outbox->announce();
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
    // The failed write was the last one handed to gRPC: nothing queued goes out any more.
    else if (outbox->discard())
        Finish(grpc::Status::CANCELLED);
}

void UnsolicitedDataReactor::OnCancel()
{
    cancelled = true;
    // A write on a cancelled call fails, and that failure finishes the stream; the text never reaches the client.
    enqueue(*outbox, int(UnsolicitedType::Message), QByteArrayLiteral("Canceled"));
}

void UnsolicitedDataReactor::OnDone()
{
    // What is still queued goes at once, not when the link's hooks let go of the outbox.
    outbox->discard();
    // Re-subscribing the link waits for the controller: a job behind the opening and whatever else runs there.
    if (controller)
        close();
    else
        delete this;
}

void UnsolicitedDataReactor::close()
{
    controller->useLink(
        {},
        [this](Connection *link) {
            for (const QMetaObject::Connection &connection : std::as_const(connections))
                QObject::disconnect(connection);
            if (counted) {
                const UnsolicitedType before = wanted(controller->subscriberCounts);
                count(controller->subscriberCounts, types, quint64(-1));
                if (subscribed)
                    countPeer(*controller, peer, types, quint64(-1));
                const UnsolicitedType after = wanted(controller->subscriberCounts);
                // In the stop every stream of the controller ends at once, one job after the other: checking the
                // routing again for each of them (two round trips) would hold the stop for thousands of replies.
                // Then the controller is only told when the set of kinds changes, so the last subscriber of a kind
                // still withdraws it, and the last of all closes the handle. Only a stream that subscribed writes to
                // the controller as it ends: the link is brought into step here, as before every call that writes,
                // and keeps its routing until the next subscription when it cannot be.
                if (link && (!streams.stopBegun() || after != before) && link->bringIntoStep())
                    link->subscribe(after);
            }
        },
        // A last share of the Controller ends it on a thread of its own.
        [this](bool) { delete this; }, Controller::LinkUse::WritesNothing);
}
