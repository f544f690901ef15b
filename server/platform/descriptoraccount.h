#pragma once

#include <cstdint>
#include <mutex>

// The descriptors that what clients bring in may hold: their connections to the RPC port and the Controllers
// they open.
//
// The process may open as many descriptors as its limit says. The server holds a share of them back for itself
// (its own sockets and threads, the descriptor reserve, what its libraries open); the rest is the room of this
// account, shared by client connections and Controllers alike. A connection takes the room of one descriptor, a
// Controller that of the most its link and thread may hold, each from when it comes in until it is gone. What
// finds no room waits (a connection, in the port's backlog) or is refused (a Controller). So with few controllers
// open nearly the whole limit serves clients, and however the room is spent, the server's own share stays free.
class DescriptorAccount
{
public:
    // The process's one account; its room has no bound until holdBack() sizes it.
    static DescriptorAccount &instance();

    // Sizes the room: the process's limit on open descriptors less the `own` share; no bound that matters when
    // the process has no limit. What is taken stays taken.
    void holdBack(int own);
    // Takes the room of `count` descriptors; false, with nothing taken, when less is left even after the
    // reclaiming function has given back what has gone unnoticed.
    bool take(int count);
    void giveBack(int count);
    // Gives back, through giveBack(), the room of what has gone without telling (connections that the RPC
    // library has closed); asked for when a take finds too little room. One function for the process.
    void reclaimWith(void (*reclaim)());

private:
    DescriptorAccount() = default;

    std::mutex mutex;
    std::int64_t room = INT64_MAX;
    std::int64_t taken = 0;
    void (*reclaim)() = nullptr;
};
