#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>
#include <utility>

// Runs `operation` in the thread of `target` and returns its result: directly when the caller already is in that
// thread, otherwise queued, sleeping until the target's thread has run it. This is how RPC threads reach a link
// (under its Controller's mutex) and the main thread's services; the target's thread must be running its event
// loop.
template <typename Operation>
auto callIn(QObject *target, Operation &&operation) -> std::invoke_result_t<Operation>
{
    using Result = std::invoke_result_t<Operation>;
    const Qt::ConnectionType type =
        QThread::currentThread() == target->thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(target, std::forward<Operation>(operation), type);
    } else {
        Result result{};
        QMetaObject::invokeMethod(target, std::forward<Operation>(operation), type, &result);
        return result;
    }
}
