#pragma once

// Collects the completions of requests issued through the framework layer and waits for them, and waits for
// other conditions.

#include "platform.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Polls a condition until it holds or a generous bound passes.
inline bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// One request's outcome; counts its completions so that a second one shows.
class IoWait
{
public:
    kmdf::IoCallback callback()
    {
        auto self = state;
        return [self](const kmdf::IoResult &r) {
            std::lock_guard guard(self->lock);
            self->result = r;
            ++self->completions;
            self->changed.notify_all();
        };
    }

    // Waits (generously) for the completion; false when none came.
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        std::unique_lock guard(state->lock);
        return state->changed.wait_for(guard, bound, [&] { return state->completions > 0; });
    }

    bool done() const
    {
        std::lock_guard guard(state->lock);
        return state->completions > 0;
    }

    int completions() const
    {
        std::lock_guard guard(state->lock);
        return state->completions;
    }

    kmdf::IoResult result() const
    {
        std::lock_guard guard(state->lock);
        return state->result;
    }

    NTSTATUS status() const { return result().status; }

private:
    struct State
    {
        mutable std::mutex lock;
        std::condition_variable changed;
        kmdf::IoResult result;
        int completions = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};
