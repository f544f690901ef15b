#pragma once

#include <QObject>

#include <chrono>
#include <thread>

class QSocketNotifier;

// SIGINT and SIGTERM as an event of the main thread's loop, and the limits of the stop that the first of them
// starts.
//
// No signal handler ever runs: block() holds both signals back in every thread, and the event loop reads them
// from a signalfd. The first one emits stopRequested(). From then on a thread of its own watches the rest of the
// stop, whatever the main thread is doing: a second signal ends the process at once, and a stop that is not over
// within the bound (a link stuck in a long command cannot end in its own thread) ends the process with status 0
// all the same.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    // Holds SIGINT and SIGTERM back in the calling thread and in every thread started from it later: call it
    // first thing in main, before anything has started a thread that would take them with their default action.
    static void block();

    explicit StopSignals(std::chrono::milliseconds bound, QObject *parent = nullptr);
    // The stop is over (or never began): the watch ends.
    ~StopSignals() override;

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

signals:
    void stopRequested();

private:
    void onSignal();
    // The watch over the stop, in its own thread, until `deadline` or until the stop is over.
    void watch(std::chrono::steady_clock::time_point deadline);

    const std::chrono::milliseconds bound;
    int signalFd = -1;
    // Written once the stop is over, so that the watch ends.
    int overFd = -1;
    QSocketNotifier *notifier = nullptr;
    std::thread watcher;
};
