#pragma once

#include <corvane.grpc.pb.h>

#include <string>

class CorvaneService;

// One Commands stream: the first message only opens the exchange; every later one is a command for the stream's
// controller, answered by one response with the reply. Reads and writes alternate strictly.
class CommandReactor : public grpc::ServerBidiReactor<Rpc::CommandRequest, Rpc::CommandResponse>
{
public:
    CommandReactor(CorvaneService *service, std::string address);
    ~CommandReactor() override;

    void OnDone() override;
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;

private:
    friend class CorvaneService;

    CorvaneService *service;
    std::string address;
    Rpc::CommandRequest request;
    Rpc::CommandResponse response;
    bool firstReadDone = false;
};
