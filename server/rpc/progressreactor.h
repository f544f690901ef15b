#pragma once

#include "streamoutbox.h"

#include <corvane.grpc.pb.h>

#include <QMetaObject>

#include <atomic>
#include <memory>
#include <string>

class Controller;
class OpenStreams;

// One Progress stream: every progress report of the controller's link, in order, until the client cancels.
class ProgressReactor : public grpc::ServerWriteReactor<Rpc::ProgressResponse>
{
public:
    // `address` is the one the client named, for the log. Counted among `streams` while it is open.
    ProgressReactor(grpc::CallbackServerContext *context, const std::string &address,
                    std::shared_ptr<Controller> controller, OpenStreams &streams);
    ~ProgressReactor() override;

    // Ends the stream with the stop's status.
    void stop();

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

private:
    std::shared_ptr<Controller> controller;
    OpenStreams &streams;
    QMetaObject::Connection progressConnection;
    std::shared_ptr<StreamOutbox<Rpc::ProgressResponse>> outbox;
    // Set when the client cancelled: the failed write that follows is the normal end of the stream.
    std::atomic<bool> cancelled{false};
};
