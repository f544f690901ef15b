#pragma once

#include "streamoutbox.h"

#include <corvane.grpc.pb.h>

#include <QMetaObject>

#include <atomic>
#include <memory>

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
    std::shared_ptr<Controller> controller;
    QMetaObject::Connection progressConnection;
    std::shared_ptr<StreamOutbox<Rpc::ProgressResponse>> outbox;
    // Set when the client cancelled: the failed write that follows is the normal end of the stream.
    std::atomic<bool> cancelled{false};
};
