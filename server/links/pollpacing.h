#pragma once

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>

// The pace of a loop that polls for something that usually comes at once (a card's answer, a controller raising
// clear-to-send): for a short while the looks follow each other without pause, then the pauses between them
// grow, doubling, to MaxPause, so that a long wait keeps no core busy.
class PollPacing
{
public:
    using Duration = std::chrono::microseconds;

    static constexpr Duration FirstPause{16};
    static constexpr Duration MaxPause{1000};

    explicit PollPacing(Duration spin) : spin(spin) { timer.start(); }

    // The pause to take before the next look: none while the spin lasts.
    Duration next()
    {
        if (Duration(timer.nsecsElapsed() / 1000) < spin)
            return Duration::zero();
        const Duration now = pause;
        pause = std::min(pause * 2, MaxPause);
        return now;
    }

private:
    const Duration spin;
    Duration pause = FirstPause;
    QElapsedTimer timer;
};
