// The device-I/O layer against drevonix-host: opening by DOS name, overlapped calls that complete at once or
// later through their event, cancellation, closing, and devices or hosts that go away under pending calls.

#include "deviceio.h"
#include "drevonixhost.h"

#include "drevonix/device.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

using namespace platform;

namespace {

constexpr DWORD LongMs = 20000;

HANDLE openDevice(const std::u16string &path, DWORD flags = FILE_FLAG_OVERLAPPED,
                  DWORD access = GENERIC_READ | GENERIC_WRITE)
{
    return CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// One overlapped call's block with its own event.
struct Call
{
    Call() { block.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Call() { CloseHandle(block.hEvent); }
    OVERLAPPED block{};
    unsigned char buffer[512] = {};
    DWORD count = 0;
};

// A status wait with time-out ms: TRUE when it completed at once, else FALSE with the error in GetLastError.
BOOL waitStatus(HANDLE device, Call &call, qint32 ms)
{
    return DeviceIoControl(device, drevonix::IOCTL_WAIT_STATUS_BYTE, &ms, sizeof(ms), call.buffer, 1, &call.count,
                           &call.block);
}

// Completes a call whether it completed at once or reported pending; its outcome.
bool finish(HANDLE device, Call &call, BOOL issued)
{
    if (issued)
        return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(device, &call.block, &call.count, TRUE);
}

QByteArray readUntilPrompt(HANDLE device)
{
    QByteArray reply;
    const QDeadlineTimer deadline(LongMs);
    while (!reply.endsWith(':') && !deadline.hasExpired()) {
        Call call;
        if (!finish(device, call, ReadFile(device, call.buffer, sizeof(call.buffer), &call.count, &call.block)))
            break;
        reply.append(reinterpret_cast<const char *>(call.buffer), qsizetype(call.count));
    }
    return reply;
}

// Once a read issued after them has completed, the host has taken up the calls issued before it (one handle's
// calls reach the device in the order they were issued).
void sync(HANDLE device)
{
    Call call;
    finish(device, call, ReadFile(device, call.buffer, 1, &call.count, &call.block));
}

// Takes every queued status byte; the error of the wait that found the queue empty.
DWORD drainStatus(HANDLE device)
{
    for (;;) {
        Call call;
        if (!finish(device, call, waitStatus(device, call, 0)))
            return GetLastError();
    }
}

class DeviceIo : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.start({QStringLiteral("B"), QStringLiteral("E")})) << qPrintable(host.error()); }
    void TearDown() override { EXPECT_TRUE(host.stop()) << qPrintable(host.error()); }

    DrevonixHost host;
};

TEST_F(DeviceIo, DevicesAreOpenedByDosNameOneHandleAtATime)
{
    HANDLE device = openDevice(u"\\\\.\\DREVONIX1");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Exclusive, and the name is not case-sensitive.
    EXPECT_EQ(openDevice(u"\\\\.\\drevonix1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    device = openDevice(u"\\\\.\\drevonix1");
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);

    struct Refused
    {
        std::u16string path;
        DWORD error;
    };
    const Refused refused[] = {
        {u"\\\\.\\DREVONIX9", ERROR_FILE_NOT_FOUND},
        {u"DREVONIX1", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\", ERROR_INVALID_NAME},
        {u"\\\\.\\..", ERROR_INVALID_NAME},
        {u"\\\\.\\DREVONIX1/../DREVONIX1", ERROR_INVALID_NAME},
        {u"\\\\.\\DREVONIX1\\x", ERROR_INVALID_NAME},
        {u"\\\\.\\DREVONIX 1", ERROR_INVALID_NAME},
    };
    for (const Refused &r : refused) {
        SetLastError(0);
        EXPECT_EQ(openDevice(r.path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error) << std::string(r.path.begin(), r.path.end());
    }

    WCHAR target[64];
    EXPECT_EQ(QueryDosDeviceW(u"DREVONIX2", target, 64), 19u);
    EXPECT_EQ(std::u16string(target), u"\\Device\\DREVONIX2");
    EXPECT_EQ(QueryDosDeviceW(u"DREVONIX3", target, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QueryDosDeviceW(u"DREVONIX2", target, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(QueryDosDeviceW(u"..", target, 64), 0u);
}

TEST_F(DeviceIo, CallsCompleteAtOnceOrThroughTheirEvent)
{
    HANDLE device = openDevice(u"\\\\.\\DREVONIX1");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    {
        Call write;
        ASSERT_TRUE(finish(device, write, WriteFile(device, "MG 5\r", 5, &write.count, &write.block)));
        EXPECT_EQ(write.count, 5u);
        EXPECT_EQ(WaitForSingleObject(write.block.hEvent, 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(readUntilPrompt(device), " 5.0000\r\n:");
    CloseHandle(device);

    // A card that has said nothing yet: a wait with time-out 0 fails at once, one without pends until the card's
    // next status byte (always 0xFF on this model).
    device = openDevice(u"\\\\.\\DREVONIX2");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(drainStatus(device), ERROR_SEM_TIMEOUT);
    Call wait;
    ASSERT_FALSE(waitStatus(device, wait, -1));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(GetOverlappedResult(device, &wait.block, &wait.count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(wait.block.hEvent, 0), WAIT_TIMEOUT);
    // Other calls complete while the wait pends; a second wait of its kind is refused.
    {
        Call second;
        EXPECT_FALSE(finish(device, second, waitStatus(device, second, -1)));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        Call read;
        EXPECT_TRUE(finish(device, read, ReadFile(device, read.buffer, 512, &read.count, &read.block)));
        EXPECT_EQ(read.count, 0u);
    }
    ASSERT_TRUE(host.run(QStringLiteral("status 2 7")));
    ASSERT_EQ(WaitForSingleObject(wait.block.hEvent, LongMs), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(device, &wait.block, &wait.count, TRUE));
    EXPECT_EQ(wait.count, 1u);
    EXPECT_EQ(wait.buffer[0], 0xFF);

    // Refusals of the device come back as errors: a record wait on a model without records, an unknown code.
    Call record;
    const qint32 none = 0;
    EXPECT_FALSE(finish(device, record,
                        DeviceIoControl(device, drevonix::IOCTL_WAIT_DATA_RECORD, &none, 4, record.buffer, 512,
                                        &record.count, &record.block)));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    Call unknown;
    EXPECT_FALSE(finish(device, unknown,
                        DeviceIoControl(device, drevonix::IOCTL_FLUSH + 4, &none, 4, nullptr, 0, &unknown.count,
                                        &unknown.block)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(device);
}

TEST_F(DeviceIo, HandlesWithoutOverlappedCallsWaitAndKeepTheirAccess)
{
    HANDLE device = openDevice(u"\\\\.\\DREVONIX1", 0, GENERIC_READ);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DWORD count = 99;
    EXPECT_FALSE(WriteFile(device, "MG 5\r", 5, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    unsigned char buffer[16];
    EXPECT_TRUE(ReadFile(device, buffer, sizeof(buffer), &count, nullptr));
    EXPECT_EQ(count, 0u);
    // A wait on a handle without overlapped calls returns only when it has completed.
    ASSERT_TRUE(host.run(QStringLiteral("status 1 9")));
    const qint32 noLimit = -1;
    EXPECT_TRUE(DeviceIoControl(device, drevonix::IOCTL_WAIT_STATUS_BYTE, &noLimit, 4, buffer, 1, &count, nullptr));
    EXPECT_EQ(buffer[0], 9);
    CloseHandle(device);

    // An overlapped handle needs an overlapped block for every call.
    device = openDevice(u"\\\\.\\DREVONIX1");
    EXPECT_FALSE(ReadFile(device, buffer, sizeof(buffer), &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(device);
}

TEST_F(DeviceIo, CancellingAndClosingEndPendingCalls)
{
    HANDLE device = openDevice(u"\\\\.\\DREVONIX1");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    drainStatus(device);
    Call wait;
    ASSERT_FALSE(waitStatus(device, wait, -1));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(device, &wait.block));
    EXPECT_FALSE(GetOverlappedResult(device, &wait.block, &wait.count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(device, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // Closing a handle ends its pending calls before it returns, and gives the device back at once.
    Call pending;
    ASSERT_FALSE(waitStatus(device, pending, -1));
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(WaitForSingleObject(pending.block.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(NTSTATUS(pending.block.Internal), STATUS_CANCELLED);
    Call late;
    EXPECT_FALSE(ReadFile(device, late.buffer, 1, &late.count, &late.block));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    device = openDevice(u"\\\\.\\DREVONIX1");
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(DeviceIo, CardsAndHostsThatGoAwayFailTheCallsPendingOnThem)
{
    HANDLE removed = openDevice(u"\\\\.\\DREVONIX1");
    HANDLE other = openDevice(u"\\\\.\\DREVONIX2");
    ASSERT_NE(removed, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    drainStatus(removed);
    drainStatus(other);

    Call wait;
    ASSERT_FALSE(waitStatus(removed, wait, -1));
    sync(removed);
    ASSERT_TRUE(host.run(QStringLiteral("remove 1")));
    EXPECT_FALSE(GetOverlappedResult(removed, &wait.block, &wait.count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    Call after;
    EXPECT_FALSE(finish(removed, after, ReadFile(removed, after.buffer, 1, &after.count, &after.block)));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    WCHAR target[64];
    EXPECT_EQ(QueryDosDeviceW(u"DREVONIX1", target, 64), 0u);
    EXPECT_TRUE(CloseHandle(removed));

    Call orphan;
    ASSERT_FALSE(waitStatus(other, orphan, -1));
    host.kill();
    EXPECT_FALSE(GetOverlappedResult(other, &orphan.block, &orphan.count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    Call write;
    EXPECT_FALSE(WriteFile(other, "x", 1, &write.count, &write.block));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(other));
    ASSERT_TRUE(host.start({QStringLiteral("B")})); // for TearDown
}

// A device socket whose host takes no connections (its backlog is full: it has stopped accepting) fails the open
// within a bound, where a connect would otherwise wait for room for ever.
TEST(DeviceIoOpen, AHostThatTakesNoConnectionsFailsTheOpenInTime)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QByteArray before = qgetenv("DREVONIX_DEVICE_DIR");
    qputenv("DREVONIX_DEVICE_DIR", directory.path().toLocal8Bit());
    const std::string path = directory.filePath(QStringLiteral("DREVONIX1")).toStdString();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (;;) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(s);
            break;
        }
        queued.push_back(s);
    }

    auto opening = std::async(std::launch::async, [] {
        const HANDLE device = openDevice(u"\\\\.\\DREVONIX1");
        return std::make_pair(device, GetLastError());
    });
    const bool ended = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::close(listener); // a connect still waiting for room fails now
    const auto [device, error] = opening.get();
    for (int s : queued)
        ::close(s);
    qputenv("DREVONIX_DEVICE_DIR", before);
    EXPECT_TRUE(ended) << "the open waited for a connection for more than 30 s";
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
}

} // namespace
