#pragma once

#include "streamoutbox.h"

#include <corvane.grpc.pb.h>

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <atomic>
#include <memory>
#include <string>

class Controller;
class OpenStreams;

// One UnsolicitedData stream: subscribes the controller's link to the kinds any open stream wants and writes
// what arrives of this stream's own kinds, in order, until the client cancels. Its opening and its end are jobs
// of the Controller, in that order, so the end always finds the opening done.
class UnsolicitedDataReactor : public grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse>
{
public:
    // `address` is the one the client named, for the log. Counted among `streams` while it is open.
    UnsolicitedDataReactor(grpc::CallbackServerContext *context, const std::string &address,
                           std::shared_ptr<Controller> controller, int types, OpenStreams &streams);
    ~UnsolicitedDataReactor() override;

    // Ends the stream with the stop's status.
    void stop();

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

private:
    using Outbox = StreamOutbox<Rpc::UnsolicitedDataResponse>;

    // As a job of the Controller: counts this stream's kinds, subscribes the link to the union and hooks the
    // link's signals.
    void open();
    // After the subscription, in the link's thread: hooks the link's signals, or refuses the stream.
    void hookUp();
    static void enqueue(Outbox &outbox, int type, const QByteArray &bytes);
    void finish(const grpc::Status &status);
    // As a job of the Controller: withdraws the counts, subscribes the link to what the other streams want, and
    // deletes the reactor.
    void close();

    std::shared_ptr<Controller> controller;
    int types;
    // Names the client, as the IsSubscribed method looks it up.
    std::string peer;
    OpenStreams &streams;
    QList<QMetaObject::Connection> connections;
    bool counted = false;
    // The link took the subscription: the stream counts among its client's.
    bool subscribed = false;
    // The call was cancelled: by its client, its deadline or a broken connection.
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Outbox> outbox;
};
