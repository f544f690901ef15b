#pragma once

#include <functional>

// Runs work that may block for long (link operations, which wait for a controller's reply or for another user of
// the same controller; the teardown of a Controller, which waits for its thread) on threads of our own.
//
// gRPC runs every callback of every call on a small, fixed set of threads; one callback that blocks on a
// controller takes one of them away from all other clients. Handlers and reactors therefore hand such work over
// and finish the call or start the next read or write from here when it is done.
void runBlocking(std::function<void()> work);

// Whether the calling thread is one of runBlocking's, where waiting is fine.
bool onBlockingThread();
