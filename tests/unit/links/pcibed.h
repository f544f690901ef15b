#pragma once

// What the PCI card client and link tests share: drevonix-host with simulated cards, a recorder of what a Driver
// hands on from its listening thread, and helpers that open a card's device directly.

#include "deviceio.h"
#include "driver.h"
#include "drevonixhost.h"

#include "drevonix/device.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace linktest {

constexpr int LongMs = 20000;
// A poll of a card looks without pause for a while (Driver::AnswerSpin), then about once a millisecond at most: the
// looks of that first while, plus some, for a device call of a few microseconds.
constexpr quint64 MaxSpinLooks = 400;

// What a Driver emitted, recorded in the emitting thread into a state that outlives the recorder (the listening
// thread may still emit while a test ends). The waits do not turn this thread's event loop, so nothing queued
// to a link in this thread is delivered meanwhile.
class DriverSignals
{
public:
    struct Lists
    {
        QList<QByteArray> data;
        QList<uint8_t> interrupts;
        QList<QByteArray> records;
    };

    explicit DriverSignals(Driver &driver)
    {
        auto s = state;
        QObject::connect(&driver, &Driver::dataReceived, &driver, [s](const QByteArray &d) { s->add(&Lists::data, d); },
                         Qt::DirectConnection);
        QObject::connect(&driver, &Driver::interruptReceived, &driver, [s](uint8_t b) { s->add(&Lists::interrupts, b); },
                         Qt::DirectConnection);
        QObject::connect(&driver, &Driver::dataRecordReceived, &driver,
                         [s](const QByteArray &r) { s->add(&Lists::records, r); }, Qt::DirectConnection);
    }

    // Waits until the condition on the recorded lists holds; false after LongMs.
    bool waitUntil(const std::function<bool(const Lists &)> &condition)
    {
        std::unique_lock guard(state->lock);
        return state->changed.wait_for(guard, std::chrono::milliseconds(LongMs),
                                       [&] { return condition(state->lists); });
    }

    Lists lists() const
    {
        std::lock_guard guard(state->lock);
        return state->lists;
    }

private:
    struct State
    {
        template <typename T>
        void add(QList<T> Lists::*list, const T &value)
        {
            std::lock_guard guard(lock);
            (lists.*list).append(value);
            changed.notify_all();
        }
        std::mutex lock;
        std::condition_variable changed;
        Lists lists;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// A queue count of a card, read through a handle of its own (the card must not be open elsewhere).
inline int queueCount(int card, drevonix::QueueCount selector)
{
    const std::u16string path = u"\\\\.\\DREVONIX" + std::u16string(1, char16_t(u'0' + card));
    platform::HANDLE device = platform::CreateFileW(path.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                    0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    if (device == platform::INVALID_HANDLE_VALUE)
        return -1;
    const qint32 input = selector;
    quint16 count = 0;
    platform::DWORD returned = 0;
    const bool ok = platform::DeviceIoControl(device, drevonix::IOCTL_GET_QUEUE_COUNT, &input, sizeof(input), &count,
                                              sizeof(count), &returned, nullptr);
    platform::CloseHandle(device);
    return ok ? int(count) : -1;
}

// Waits, without turning the event loop, until the condition holds; false after LongMs.
inline bool waitUntil(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LongMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until the card's queue count reaches n (what the controller raised has been taken by the driver).
inline bool waitQueueCount(int card, drevonix::QueueCount selector, int n)
{
    return waitUntil([&] { return queueCount(card, selector) == n; });
}

class PciBed : public ::testing::Test
{
protected:
    // Whether a client's controller start-up went through; when it did not, the test fails with the reason. The
    // start-up gives each answer a second, far more than the simulated controller takes even on a loaded machine:
    // the first start-up must go through, none is tried again.
    static bool startedUp(const QString &name, const QString &error)
    {
        if (error == QLatin1String("Unknown error"))
            return true;
        ADD_FAILURE() << "the start-up on " << qPrintable(name) << " failed: " << qPrintable(error);
        return false;
    }

    // A Driver whose controller start-up went through; null when it did not.
    std::unique_ptr<Driver> startedDriver(const QString &name)
    {
        auto driver = std::make_unique<Driver>(nullptr, name);
        return startedUp(name, driver->errorString()) ? std::move(driver) : nullptr;
    }

    void TearDown() override { EXPECT_TRUE(host.stop()) << qPrintable(host.error()); }

    void startHost(const QStringList &cards) { ASSERT_TRUE(host.start(cards)) << qPrintable(host.error()); }

    DrevonixHost host;
};

} // namespace linktest
