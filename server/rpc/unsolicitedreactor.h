#pragma once

#include "streamoutbox.h"

#include <corvane.grpc.pb.h>

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <memory>
#include <mutex>
#include <string>

class Controller;
class OpenStreams;

// One UnsolicitedData stream: subscribes the controller's link to the kinds any open stream wants and writes
// what arrives of this stream's own kinds, in order, until the client cancels.
class UnsolicitedDataReactor : public grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse>
{
public:
    // `peer` names the client, as the IsSubscribed method looks it up. Counted among `streams` while it is open.
    UnsolicitedDataReactor(std::shared_ptr<Controller> controller, int types, std::string peer, OpenStreams &streams);
    ~UnsolicitedDataReactor() override;

    // Whether the stream was taken and waits for open(); a refused one has been finished already.
    bool opens();
    // Counts this stream's kinds, subscribes the link to the union and hooks the link's signals. Blocks on the
    // controller: run it off gRPC's threads.
    void open();
    // Ends the stream with the stop's status.
    void stop();

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

private:
    using Outbox = StreamOutbox<Rpc::UnsolicitedDataResponse>;

    static void enqueue(Outbox &outbox, int type, const QByteArray &bytes);
    void finish(const grpc::Status &status);
    // Withdraws the counts, subscribes the link to what the other streams want, and deletes the reactor.
    void close();

    std::shared_ptr<Controller> controller;
    int types;
    std::string peer;
    OpenStreams &streams;
    QList<QMetaObject::Connection> connections;
    bool counted = false;
    // The link took the subscription: the stream counts among its client's.
    bool subscribed = false;
    std::shared_ptr<Outbox> outbox;
    // open() runs on another thread than gRPC's callbacks; a stream that gRPC reports done while it is still
    // opening is closed by open() when it is through.
    std::mutex stateMutex;
    bool opening = true;
    bool closeWhenOpened = false;
};
