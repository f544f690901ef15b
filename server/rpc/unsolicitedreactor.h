#pragma once

#include <corvane.grpc.pb.h>

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <deque>
#include <memory>
#include <mutex>

class Controller;

// One UnsolicitedData stream: subscribes the controller's link to the kinds any open stream wants and writes
// what arrives of this stream's own kinds, in order, until the client cancels.
class UnsolicitedDataReactor : public grpc::ServerWriteReactor<Rpc::UnsolicitedDataResponse>
{
public:
    UnsolicitedDataReactor(std::shared_ptr<Controller> controller, int types);
    ~UnsolicitedDataReactor() override;

    // Counts this stream's kinds, subscribes the link to the union and hooks the link's signals. Blocks on the
    // controller: run it off gRPC's threads.
    void open();

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

private:
    // Shared with the link's hooks: a hook already under way when the stream ends still finds it alive, and
    // `reactor` is cleared before the reactor is deleted.
    struct Outbox
    {
        std::mutex queueMutex;
        std::deque<Rpc::UnsolicitedDataResponse> queue;
        UnsolicitedDataReactor *reactor = nullptr;
        bool finished = false;         // Finish has been called: no write is started any more
        bool opening = true;           // open() has not returned yet
        bool closeWhenOpened = false;  // gRPC reported the stream done while it was still opening
    };

    static void enqueue(const std::shared_ptr<Outbox> &outbox, int type, const QByteArray &bytes);
    void finishOnce(const grpc::Status &status);
    // Withdraws the counts, subscribes the link to what the other streams want, and deletes the reactor.
    void close();

    std::shared_ptr<Controller> controller;
    int types;
    QList<QMetaObject::Connection> connections;
    bool counted = false;
    std::shared_ptr<Outbox> outbox;
};
