#pragma once

#include <corvane.grpc.pb.h>

#include <mutex>
#include <string>

class CorvaneService;

// One Commands stream: the first message only opens the exchange; every later one is a command for the stream's
// controller, answered by one response with the reply. Reads and writes alternate strictly.
class CommandReactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    CommandReactor(CorvaneService *service, std::string address);
    ~CommandReactor() override;

    // Ends the stream with the stop's status, at once, also while its opening or one of its commands is under way.
    void stop();

    // Whether the stream's client has gone (cancelled it, let its deadline pass) or the stream has been ended:
    // work queued for it is then not to be done.
    bool gone();

    void OnDone() override;
    void OnCancel() override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;

private:
    friend class CorvaneService;

    enum class Step { Read, Write };

    // In a reaction: the stream's next step is ours to take. False when the stream has been finished already.
    bool takeStep();
    // Our part of the step is over: starts the stream's next read or write, unless it was finished meanwhile.
    void proceed(Step step);
    // Our part of the step is over, and the stream ends with `status` (unless it was finished meanwhile).
    void finish(const grpc::Status &status);
    // gRPC is done with the stream and nothing of ours is under way: the reactor goes.
    void end();

    CorvaneService *service;
    std::string address;
    Rpc::CommandRequest request;
    Rpc::CommandResponse response;
    bool firstReadDone = false;
    // The stream counts among its address's Commands streams, which its end releases.
    bool counted = false;

    // The stop may finish the stream from another thread at any moment, while the stream's opening or a command
    // runs elsewhere with the reactor in hand: the reactor then goes only once that work is over, and the work
    // starts nothing on a finished stream.
    std::mutex stateMutex;
    // Our work holds the stream's next step (its opening, a command, a reaction), rather than a read or write
    // pending in gRPC.
    bool busy = true;
    bool finished = false;
    // The call was cancelled: by its client, its deadline or a broken connection.
    bool cancelled = false;
    // gRPC has reported the stream done.
    bool done = false;
};
