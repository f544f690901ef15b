#pragma once

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// A unary call that a job of a Controller answers.
//
// The job may come to its turn long after the call's client has gone (a controller busy for minutes, or one that
// never answers, holds up its whole queue). The call does not wait for that: it is finished the moment its client
// goes (cancelled, deadline passed, connection closed), so that its connection and the call's memory go whatever
// the controller's queue is doing. The job therefore never touches the call: it holds the call's Share, takes a
// copy of the request from it when its turn comes (none once the client has gone: nothing then reaches the
// controller), fills a response of its own and hands that back through the Share, which passes it on only while
// the call is still open. Exactly one of the answer and the client's leaving finishes the call, in whichever order
// they come and on whichever threads.
template <typename Request, typename Response>
class ControllerCall final : public grpc::ServerUnaryReactor
{
public:
    class Share
    {
    public:
        // Whether the client has gone: cheap, callable from any thread at any time, also while the job runs.
        bool gone() const { return left; }

        // For the job, when its turn comes: the request, or nothing when the client has gone (the request was let
        // go then). Only once.
        std::optional<Request> take()
        {
            std::lock_guard lock(mutex);
            return std::exchange(request, std::nullopt);
        }

        // For the job, once it has filled `response`: the call's answer, unless the call is over.
        void answer(Response &&response)
        {
            std::lock_guard lock(mutex);
            if (!call)
                return;
            target->Swap(&response);
            std::exchange(call, nullptr)->Finish(grpc::Status::OK);
        }

    private:
        friend class ControllerCall;

        Share(ControllerCall *call, const Request &request, Response *target)
            : request(request), call(call), target(target)
        {
        }

        // The client has gone: the call ends at once, and a request that no job has taken goes too.
        void leave()
        {
            left = true;
            std::lock_guard lock(mutex);
            request.reset();
            if (call)
                std::exchange(call, nullptr)->Finish(grpc::Status::CANCELLED);
        }

        std::mutex mutex;
        std::atomic<bool> left{false};
        std::optional<Request> request;
        // The call while it is open (gRPC never runs a reaction inside Finish, so Finish is called under the
        // lock), and where its response goes.
        ControllerCall *call;
        Response *const target;
    };

    // A call for `request`, answered into `response` (both the call's own, which go with it).
    static std::pair<ControllerCall *, std::shared_ptr<Share>> start(const Request &request, Response *response)
    {
        auto *call = new ControllerCall();
        call->share.reset(new Share(call, request, response));
        return {call, call->share};
    }

    void OnCancel() override
    {
        // OnDone may delete the call as soon as it is finished.
        const std::shared_ptr<Share> keep = share;
        keep->leave();
    }

    void OnDone() override { delete this; }

private:
    ControllerCall() = default;

    std::shared_ptr<Share> share;
};
