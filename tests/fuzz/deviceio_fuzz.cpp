// The completions the device I/O layer takes from a device host: whatever the host sends, every call completes
// exactly once, nothing is written outside a call's buffer, no count exceeds what the call asked for, and
// closing the handle returns.
//
// Input: a header byte whose bits 0-1 give the number of calls (1 to 4) issued after the open, then per call one
// byte: bits 0-1 the kind (read, write, status wait, record wait), bits 2-7 the buffer length in units of 8 bytes.
// The rest is what the host sends back after the open's answer (the calls have ids 2, 3, ...); then the host
// closes its side.
#include "deviceio.h"
#include "fuzzcheck.h"

#include "drevonix/device.h"
#include "drevonix/hostprotocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
namespace wire = drevonix::wire;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Bed
{
    std::string directory;
    int listener = -1;

    Bed()
    {
        char pattern[] = "/tmp/fuzz-deviceio-XXXXXX";
        directory = ::mkdtemp(pattern);
        ::setenv("DREVONIX_DEVICE_DIR", directory.c_str(), 1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = directory + "/DREVONIX1";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
        check(::listen(listener, 4) == 0);
    }

    ~Bed()
    {
        ::close(listener);
        ::unlink((directory + "/DREVONIX1").c_str());
        ::rmdir(directory.c_str());
    }
};

// The host's side: answers the open, sends the input's bytes once the calls were issued, closes its sending side
// and takes whatever the layer still sends until the layer lets go.
void playHost(int listener, const std::uint8_t *reply, std::size_t size, std::future<void> issued)
{
    using fuzzcheck::uninterrupted;
    const int fd = uninterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    check(fd >= 0);
    wire::FrameReader frames;
    std::uint8_t buffer[4096];
    std::optional<std::vector<std::uint8_t>> open;
    while (!(open = frames.next())) {
        const ssize_t n = uninterrupted([&] { return ::recv(fd, buffer, sizeof(buffer), 0); });
        check(n > 0);
        frames.append(buffer, std::size_t(n));
    }
    const auto request = wire::decodeRequest(open->data(), open->size());
    check(request && request->kind == wire::Kind::Open);
    wire::Completion answer;
    answer.kind = wire::Kind::Open;
    answer.id = request->id;
    const auto frame = wire::encode(answer);
    fuzzcheck::sendAll(fd, frame.data(), frame.size());
    issued.wait();
    fuzzcheck::sendAll(fd, reply, size);
    ::shutdown(fd, SHUT_WR);
    while (uninterrupted([&] { return ::recv(fd, buffer, sizeof(buffer), 0); }) > 0) {
    }
    ::close(fd);
}

struct Call
{
    OVERLAPPED block{};
    std::unique_ptr<std::uint8_t[]> buffer;
    DWORD length = 0;
    DWORD count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Bed bed;
    if (size < 1)
        return 0;
    const std::size_t calls = std::size_t(data[0] & 3) + 1;
    if (size < 1 + calls)
        return 0;
    const std::uint8_t *kinds = data + 1;
    const std::uint8_t *reply = data + 1 + calls;
    const std::size_t replySize = size - 1 - calls;

    std::promise<void> issuing;
    std::thread host(playHost, bed.listener, reply, replySize, issuing.get_future());
    HANDLE device = CreateFileW(u"\\\\.\\DREVONIX1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    check(device != INVALID_HANDLE_VALUE);

    std::vector<Call> issued(calls);
    for (std::size_t i = 0; i < calls; ++i) {
        Call &c = issued[i];
        c.length = DWORD(kinds[i] >> 2) * 8;
        c.buffer = std::make_unique<std::uint8_t[]>(c.length ? c.length : 1);
        c.block.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const std::int32_t wait = -1;
        BOOL done = FALSE;
        switch (kinds[i] & 3) {
        case 0:
            done = ReadFile(device, c.buffer.get(), c.length, &c.count, &c.block);
            break;
        case 1:
            done = WriteFile(device, c.buffer.get(), c.length, &c.count, &c.block);
            break;
        case 2:
            done = DeviceIoControl(device, drevonix::IOCTL_WAIT_STATUS_BYTE, &wait, sizeof(wait), c.buffer.get(),
                                   c.length, &c.count, &c.block);
            break;
        default:
            done = DeviceIoControl(device, drevonix::IOCTL_WAIT_DATA_RECORD, &wait, sizeof(wait), c.buffer.get(),
                                   c.length, &c.count, &c.block);
            break;
        }
        // The host sends nothing before every call was issued: each one is pending or completed at once.
        check(done || GetLastError() == ERROR_IO_PENDING);
    }
    issuing.set_value();
    // The host closes its side after its bytes: every call completes, by its completion or by the broken
    // connection.
    for (Call &c : issued) {
        DWORD count = 0;
        const BOOL ok = GetOverlappedResult(device, &c.block, &count, TRUE);
        check(!ok || count <= c.length);
        check(WaitForSingleObject(c.block.hEvent, 0) == WAIT_OBJECT_0);
    }
    check(CloseHandle(device));
    host.join();
    for (Call &c : issued)
        CloseHandle(c.block.hEvent);
    return 0;
}
