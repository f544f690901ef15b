#pragma once

#include <corvane.grpc.pb.h>

#include <QByteArray>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

    // Whether the stream's client has gone (cancelled it, let its deadline pass, closed its connection) or the
    // stream has been ended: work queued for it is then not to be done.
    bool gone();

    void OnDone() override;
    void OnCancel() override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;

private:
    friend class CorvaneService;

    enum class Step { Read, Write };

    // What the stream's queued work holds instead of the reactor. The stop or the client's leaving may finish the
    // stream from another thread at any moment; a stream finished while its command waits in its controller's
    // queue goes at once (its connection, its reactor), and the command, when its turn comes, finds it gone. Work
    // that holds the reactor in hand (its opening, a reaction, the answer to a command) keeps it until that work is
    // over, and starts nothing on a finished stream.
    struct State
    {
        explicit State(CommandReactor *reactor) : reactor(reactor) {}

        bool gone() const { return cancelled || finished; }

        std::mutex mutex;
        // The reactor, until it is deleted.
        CommandReactor *reactor;
        // Work of ours that holds the reactor (starting with the opening) rather than a read or write pending in
        // gRPC; the reactor goes only once none holds it.
        int holds = 1;
        bool finished = false;
        // The call was cancelled: by its client, its deadline or a broken connection.
        bool cancelled = false;
        // gRPC has reported the stream done.
        bool done = false;
        // The command that waits in the controller's queue, until its turn comes; let go when the stream ends
        // before that.
        std::optional<std::pair<QByteArray, QByteArray>> command;
    };

    // In a reaction: the stream's next step is ours to take. False when the stream has been finished already.
    bool takeStep();
    // Our part of the step is over: starts the stream's next read or write, unless it was finished meanwhile.
    void proceed(Step step);
    // Our part of the step is over, and the stream ends with `status` (unless it was finished meanwhile).
    void finish(const grpc::Status &status);
    // Our hold is over, and the next step is left to the command queued for the controller.
    void letGo();
    // Under the state's lock, as a hold ends: whether the reactor is to go now (gRPC is done with the stream and
    // nothing of ours holds it); it is then out of the state's reach.
    bool lastHold();
    // For a command whose turn has come: the reactor, held, to answer it with; null once the reactor has gone.
    static CommandReactor *hold(State &state);
    // The command's reply (nothing when it did not run) reaches the stream, if it is still there.
    static void answer(State &state, std::optional<QByteArray> reply);

    CorvaneService *service;
    std::string address;
    Rpc::CommandRequest request;
    Rpc::CommandResponse response;
    bool firstReadDone = false;
    // The stream counts among its address's Commands streams, which its end releases.
    bool counted = false;
    const std::shared_ptr<State> state;
};
