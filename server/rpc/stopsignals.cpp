#include "stopsignals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

const char *signalName(uint32_t number)
{
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

// The next pending stop signal, 0 when none is pending.
uint32_t takeSignal(int fd)
{
    signalfd_siginfo info;
    ssize_t got;
    do {
        got = read(fd, &info, sizeof info);
    } while (got < 0 && errno == EINTR);
    return got == ssize_t(sizeof info) ? info.ssi_signo : 0;
}

// A second signal: the person wants the process gone now. It ends as the signal ends a program that does not
// handle it, so whoever sent it sees it in the exit status.
[[noreturn]] void endAtOnce(uint32_t number)
{
    qWarning() << signalName(number) << "received again: ending at once";
    std::fflush(stdout);
    const int sig = int(number);
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

} // namespace

void StopSignals::block()
{
    const sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::chrono::milliseconds bound, QObject *parent) : QObject(parent), bound(bound)
{
    const sigset_t set = stopSignalSet();
    signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    overFd = eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || overFd < 0) {
        qCritical() << "Cannot watch for SIGINT and SIGTERM:" << strerror(errno)
                    << "- they end the server without a clean stop";
        // Unblocked in this thread, the signals end the process with their default action at least.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    notifier = new QSocketNotifier(qintptr(signalFd), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::onSignal);
}

StopSignals::~StopSignals()
{
    if (watcher.joinable()) {
        eventfd_write(overFd, 1);
        watcher.join();
    }
    delete notifier;
    if (signalFd >= 0)
        close(signalFd);
    if (overFd >= 0)
        close(overFd);
}

void StopSignals::onSignal()
{
    const uint32_t number = takeSignal(signalFd);
    if (number == 0)
        return;
    // From here on the watch takes the signals, also while the main thread is busy with the stop.
    notifier->setEnabled(false);
    qInfo() << signalName(number) << "received: stopping";
    watcher = std::thread([this, deadline = std::chrono::steady_clock::now() + bound] { watch(deadline); });
    emit stopRequested();
}

void StopSignals::watch(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {overFd, POLLIN, 0}};
        if (poll(fds, 2, int(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            qCritical() << "Cannot watch the stop:" << strerror(errno);
            break;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents != 0)
            if (const uint32_t number = takeSignal(signalFd))
                endAtOnce(number);
    }
    qWarning().noquote() << QStringLiteral("The stop is not over after %1 ms: exiting without waiting for the rest")
                                .arg(bound.count());
    std::fflush(stdout);
    _exit(0);
}
