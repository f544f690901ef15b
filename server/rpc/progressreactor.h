#pragma once

#include <corvane.grpc.pb.h>

#include <QMetaObject>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

class Controller;

// One Progress stream: every progress report of the controller's link, in order, until the client cancels.
class ProgressReactor : public grpc::ServerWriteReactor<Rpc::ProgressResponse>
{
public:
    explicit ProgressReactor(std::shared_ptr<Controller> controller);
    ~ProgressReactor() override;

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

private:
    // What the link's thread touches when it reports progress. It is shared with the hook, so that a report
    // that is already under way when the stream ends still finds it alive; `reactor` is cleared (under
    // queueMutex) before the reactor is deleted, and nothing reaches the reactor after that.
    struct Outbox
    {
        std::mutex queueMutex;
        std::deque<Rpc::ProgressResponse> queue;
        bool cancelled = false;
        ProgressReactor *reactor = nullptr;
    };

    static void enqueue(const std::shared_ptr<Outbox> &outbox, Rpc::ProgressResponse message);

    std::shared_ptr<Controller> controller;
    QMetaObject::Connection progressConnection;
    std::shared_ptr<Outbox> outbox;
};
