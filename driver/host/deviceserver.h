#pragma once

// Serves one device of the driver as a Unix stream socket in the device directory (protocol:
// drevonix/hostprotocol.h). Each connection is one client: at most one open handle, requests with ids,
// completions in any order; a client that disconnects has its requests cancelled and its handle closed. A
// connection whose unsent answers pile up (its client does not read them) is not read from until they have gone
// out; running out of descriptors pauses accepting, it does not end it, and a connection that the host has no
// thread for is refused (closed at once) while the others go on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Session;

class DeviceServer
{
public:
    // Binds the socket for the device name; listening() tells whether that worked (the reason went to stderr).
    DeviceServer(std::string directory, std::string name);
    // Stops listening and removes the socket; connected clients keep their connection.
    ~DeviceServer();
    bool listening() const { return fd >= 0; }

    // Ends every connection of every device (at exit) and waits for their sessions to end.
    static void disconnectAll();
    // Connections of every device whose sessions have not ended yet.
    static std::size_t connections();

private:
    // How long accepting pauses when the host is out of descriptors or memory, before it tries again.
    static constexpr std::chrono::milliseconds AcceptPause{100};

    void acceptLoop();
    std::string name;
    std::string path;
    int fd = -1;
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopping = false;
    std::thread acceptor;
};
