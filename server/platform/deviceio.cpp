#include "deviceio.h"

#include "drevonix/hostprotocol.h"
#include "drevonix/ntstatus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

namespace wire = drevonix::wire;

// The status of the calls that were pending when the connection to the device host broke.
constexpr NTSTATUS StatusDeviceNotConnected = NTSTATUS(0xC000009Du);

// How long opening waits for the device host to take the connection (a host that serves its socket has room in
// its backlog at once; one that has stopped accepting may never make room), for its answer, and closing for the
// host to have let the device go (it answers at once unless it hangs; after that the connection is dropped,
// which lets the device go too).
constexpr int ConnectMs = 2000;
constexpr int OpenAnswerMs = 10000;
constexpr auto CloseAnswer = std::chrono::milliseconds(10000);
// A waiting caller looks at its call this long before it goes to sleep: the device host answers most calls
// within it, and a thread that stays awake is not woken late (waking one costs more than the answer takes).
constexpr auto WaitAwake = std::chrono::microseconds(200);

constexpr char16_t DevicePrefix[] = u"\\\\.\\";
constexpr char16_t TargetPrefix[] = u"\\Device\\";

thread_local DWORD lastError = ERROR_SUCCESS;

BOOL fail(DWORD error)
{
    lastError = error;
    return FALSE;
}

DWORD errorOf(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_PENDING:
        return ERROR_IO_PENDING;
    case STATUS_BUFFER_OVERFLOW:
        return ERROR_MORE_DATA;
    case STATUS_UNSUCCESSFUL:
        return ERROR_GEN_FAILURE;
    case STATUS_INVALID_HANDLE:
        return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
        return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST:
        return ERROR_INVALID_FUNCTION;
    case STATUS_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
        return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_INSUFFICIENT_RESOURCES:
        return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_IO_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    case STATUS_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    case STATUS_INVALID_DEVICE_STATE:
        return ERROR_INVALID_STATE;
    case StatusDeviceNotConnected:
        return ERROR_DEVICE_NOT_CONNECTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

struct Counters
{
    std::atomic<std::uint64_t> opens{0}, reads{0}, writes{0}, controls{0}, cancels{0};
};
Counters counters;
// The same, of the calling thread's own calls alone.
thread_local DeviceIoCounts threadCounts;

// A DOS device name as the device directory holds it: upper case, nothing that could name another place. Empty
// when the name cannot be a device's.
std::string dosName(const std::u16string &name)
{
    if (name.empty() || name == u"." || name == u"..")
        return {};
    std::string ascii;
    for (char16_t c : name) {
        if (c <= 0x20 || c >= 0x7F || c == u'/' || c == u'\\')
            return {};
        ascii.push_back(char(c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c));
    }
    return ascii;
}

std::u16string text(LPCWSTR s)
{
    return s ? std::u16string(s) : std::u16string();
}

// Kernel objects behind handles.

class Object
{
public:
    virtual ~Object() = default;
};

class Event : public Object
{
public:
    Event(bool manualReset, bool initialState) : manual(manualReset), signalled(initialState) {}

    void set()
    {
        std::lock_guard guard(lock);
        signalled = true;
        if (manual)
            changed.notify_all();
        else
            changed.notify_one();
    }

    void reset()
    {
        std::lock_guard guard(lock);
        signalled = false;
    }

    // True when the event was signalled within the time; an auto-reset event is reset by the wait it ends.
    bool wait(DWORD ms)
    {
        std::unique_lock guard(lock);
        const auto ready = [this] { return signalled; };
        if (ms == INFINITE)
            changed.wait(guard, ready);
        else if (!changed.wait_for(guard, std::chrono::milliseconds(ms), ready))
            return false;
        if (!manual)
            signalled = false;
        return true;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    const bool manual;
    bool signalled;
};

class HandleTable
{
public:
    HANDLE add(std::shared_ptr<Object> object)
    {
        std::lock_guard guard(lock);
        next += 4;
        objects.emplace(next, std::move(object));
        return reinterpret_cast<HANDLE>(next);
    }

    template <typename T>
    std::shared_ptr<T> get(HANDLE handle)
    {
        std::lock_guard guard(lock);
        auto it = objects.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }

    std::shared_ptr<Object> take(HANDLE handle)
    {
        std::lock_guard guard(lock);
        auto it = objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects.end())
            return nullptr;
        auto object = std::move(it->second);
        objects.erase(it);
        return object;
    }

private:
    std::mutex lock;
    std::uintptr_t next = 0x100;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
};

// Never destroyed: a handle left open at exit keeps its reader thread, which must not meet a destroyed table.
HandleTable &handles()
{
    static auto *table = new HandleTable;
    return *table;
}

bool sendAll(int fd, const std::vector<std::uint8_t> &frame)
{
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// One open handle of a card device: a connection to its socket, the calls pending on it, and the thread that
// takes their completions as the device host sends them.
class DeviceFile : public Object
{
public:
    // Connects and opens; the error number on failure.
    static std::shared_ptr<DeviceFile> open(const std::string &name, DWORD access, bool overlapped, DWORD &error);
    ~DeviceFile() override { close(); }

    BOOL call(wire::Kind kind, DWORD code, const void *input, DWORD inputLength, void *output, DWORD outputLength,
              DWORD *count, OVERLAPPED *overlapped);
    BOOL result(OVERLAPPED *overlapped, DWORD *count, BOOL wait);
    BOOL cancel(OVERLAPPED *overlapped);
    void close();

private:
    struct Pending
    {
        wire::Kind kind;
        OVERLAPPED *overlapped;
        void *output;
        DWORD outputLength;
        DWORD inputLength;
        std::shared_ptr<Event> event;
    };

    DeviceFile(int socket, DWORD access, bool overlapped) : fd(socket), access(access), overlappedMode(overlapped) {}
    bool send(const std::vector<std::uint8_t> &frame);
    void readLoop();
    bool deliver(const wire::Completion &c);
    void finish(std::map<std::uint64_t, Pending>::iterator it, NTSTATUS status, DWORD information);
    bool isPending(const OVERLAPPED *overlapped) const;
    static BOOL outcome(const OVERLAPPED *overlapped, DWORD *count);

    int fd;
    const DWORD access;
    const bool overlappedMode;
    wire::FrameReader frames;

    std::mutex sendLock;
    mutable std::mutex lock; // everything below, and the Internal fields of the pending calls' blocks
    std::condition_variable completed;
    std::map<std::uint64_t, Pending> pending;
    std::uint64_t nextId = 1;
    bool closing = false;
    bool lost = false;
    std::uint64_t closeId = 0;
    bool closeAnswered = false;
    bool closed = false;
    std::thread reader;
};

std::shared_ptr<DeviceFile> DeviceFile::open(const std::string &name, DWORD access, bool overlapped, DWORD &error)
{
    const std::string path = wire::devicePath(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // A connect to a socket whose backlog is full waits for room for as long as the send time-out allows.
    timeval connectLimit{ConnectMs / 1000, (ConnectMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof(connectLimit));
    int connected;
    do
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // No socket, or one that nobody serves any more: no such device. A host that takes no connections within
        // the bound: timed out.
        error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                : errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                : errno == EAGAIN ? ERROR_SEM_TIMEOUT
                                  : ERROR_GEN_FAILURE;
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<DeviceFile> file(new DeviceFile(fd, access, overlapped));
    counters.opens++;
    threadCounts.opens++;

    // The open request, answered before anything else happens on the connection.
    wire::Request request;
    request.kind = wire::Kind::Open;
    request.id = file->nextId++;
    timeval limit{OpenAnswerMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::optional<wire::Completion> answer;
    if (sendAll(fd, wire::encode(request))) {
        std::uint8_t buffer[256];
        for (;;) {
            if (auto frame = file->frames.next()) {
                answer = wire::decodeCompletion(frame->data(), frame->size());
                break;
            }
            if (file->frames.broken())
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            file->frames.append(buffer, std::size_t(n));
        }
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    const bool answered =
        answer && answer->kind == wire::Kind::Open && answer->id == request.id && answer->payload.empty();
    if (!answered || !NT_SUCCESS(answer->status)) {
        error = !answer ? ERROR_DEVICE_NOT_CONNECTED : !answered ? ERROR_GEN_FAILURE : errorOf(answer->status);
        // Nothing is open on the host's side: the connection just goes.
        ::close(fd);
        file->closed = true;
        return nullptr;
    }
    file->reader = std::thread([f = file.get()] { f->readLoop(); });
    return file;
}

bool DeviceFile::send(const std::vector<std::uint8_t> &frame)
{
    std::lock_guard guard(sendLock);
    return sendAll(fd, frame);
}

BOOL DeviceFile::outcome(const OVERLAPPED *overlapped, DWORD *count)
{
    const auto status = NTSTATUS(overlapped->Internal);
    if (count)
        *count = DWORD(overlapped->InternalHigh);
    return NT_SUCCESS(status) ? TRUE : fail(errorOf(status));
}

bool DeviceFile::isPending(const OVERLAPPED *overlapped) const
{
    return std::any_of(pending.begin(), pending.end(), [&](const auto &p) { return p.second.overlapped == overlapped; });
}

BOOL DeviceFile::call(wire::Kind kind, DWORD code, const void *input, DWORD inputLength, void *output,
                      DWORD outputLength, DWORD *count, OVERLAPPED *overlapped)
{
    if (count)
        *count = 0;
    if ((kind == wire::Kind::Read && !(access & GENERIC_READ)) || (kind == wire::Kind::Write && !(access & GENERIC_WRITE)))
        return fail(ERROR_ACCESS_DENIED);
    if ((!input && inputLength) || (!output && outputLength) || inputLength > wire::MaxBufferLength)
        return fail(ERROR_INVALID_PARAMETER);
    if (overlappedMode && !overlapped)
        return fail(ERROR_INVALID_PARAMETER);
    OVERLAPPED own{};
    OVERLAPPED *block = overlappedMode ? overlapped : &own;
    std::shared_ptr<Event> event;
    if (block->hEvent) {
        event = handles().get<Event>(block->hEvent);
        if (!event)
            return fail(ERROR_INVALID_HANDLE);
    }

    wire::Request request;
    request.kind = kind;
    request.code = kind == wire::Kind::DeviceControl ? code : 0;
    request.outputLength = outputLength;
    if (inputLength)
        request.payload.assign(static_cast<const std::uint8_t *>(input),
                               static_cast<const std::uint8_t *>(input) + inputLength);
    {
        std::lock_guard guard(lock);
        if (closing)
            return fail(ERROR_INVALID_HANDLE);
        if (lost)
            return fail(ERROR_DEVICE_NOT_CONNECTED);
        if (isPending(block))
            return fail(ERROR_INVALID_PARAMETER); // one block carries one call at a time
        request.id = nextId++;
        if (event)
            event->reset();
        block->Internal = ULONG_PTR(STATUS_PENDING);
        block->InternalHigh = 0;
        pending.emplace(request.id, Pending{kind, block, output, outputLength, inputLength, event});
    }
    (kind == wire::Kind::Read ? counters.reads : kind == wire::Kind::Write ? counters.writes : counters.controls)++;
    (kind == wire::Kind::Read    ? threadCounts.reads
     : kind == wire::Kind::Write ? threadCounts.writes
                                 : threadCounts.controls)++;
    const bool sent = send(wire::encode(request));

    std::unique_lock guard(lock);
    if (!sent) {
        // The host is gone; the call completes here unless the reader has failed it already.
        auto it = pending.find(request.id);
        if (it != pending.end()) {
            finish(it, StatusDeviceNotConnected, 0);
            completed.notify_all();
        }
    }
    if (!overlappedMode)
        completed.wait(guard, [&] { return !pending.count(request.id); });
    if (NTSTATUS(block->Internal) == STATUS_PENDING)
        return fail(ERROR_IO_PENDING);
    return outcome(block, count);
}

BOOL DeviceFile::result(OVERLAPPED *overlapped, DWORD *count, BOOL wait)
{
    if (wait) {
        const auto until = std::chrono::steady_clock::now() + WaitAwake;
        while (NTSTATUS(std::atomic_ref(overlapped->Internal).load(std::memory_order_acquire)) == STATUS_PENDING &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    std::unique_lock guard(lock);
    if (NTSTATUS(overlapped->Internal) == STATUS_PENDING) {
        if (!isPending(overlapped))
            return fail(ERROR_INVALID_PARAMETER); // not a call of this handle
        if (!wait)
            return fail(ERROR_IO_INCOMPLETE);
        completed.wait(guard, [&] { return !isPending(overlapped); });
    }
    return outcome(overlapped, count);
}

BOOL DeviceFile::cancel(OVERLAPPED *overlapped)
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard guard(lock);
        for (const auto &[id, p] : pending)
            if (!overlapped || p.overlapped == overlapped)
                ids.push_back(id);
    }
    if (ids.empty())
        return fail(ERROR_NOT_FOUND);
    for (std::uint64_t id : ids) {
        wire::Request request;
        request.kind = wire::Kind::Cancel;
        request.id = id;
        counters.cancels++;
        threadCounts.cancels++;
        // A call that completed meanwhile is not affected; a lost connection fails every call by itself.
        send(wire::encode(request));
    }
    return TRUE;
}

void DeviceFile::close()
{
    {
        std::unique_lock guard(lock);
        if (closing || closed) {
            completed.wait(guard, [this] { return closed; });
            return;
        }
        closing = true;
        if (!lost)
            closeId = nextId++;
    }
    if (closeId) {
        wire::Request request;
        request.kind = wire::Kind::Close;
        request.id = closeId;
        // The host cancels the handle's calls and answers the close after their completions.
        if (send(wire::encode(request))) {
            std::unique_lock guard(lock);
            completed.wait_for(guard, CloseAnswer, [this] { return closeAnswered || lost; });
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable())
        reader.join();
    ::close(fd);
    std::lock_guard guard(lock);
    closed = true;
    completed.notify_all();
}

void DeviceFile::finish(std::map<std::uint64_t, Pending>::iterator it, NTSTATUS status, DWORD information)
{
    Pending p = it->second;
    pending.erase(it);
    p.overlapped->InternalHigh = information;
    std::atomic_ref(p.overlapped->Internal).store(ULONG_PTR(std::uint32_t(status)), std::memory_order_release);
    if (p.event)
        p.event->set();
    // The caller wakes the waiters once it has let go of the lock, which they need first.
}

bool DeviceFile::deliver(const wire::Completion &c)
{
    std::unique_lock guard(lock);
    if (c.kind == wire::Kind::Close && c.id == closeId && closeId != 0) {
        closeAnswered = true;
        guard.unlock();
        completed.notify_all();
        return true;
    }
    auto it = pending.find(c.id);
    if (it == pending.end() || it->second.kind != c.kind)
        return false;
    const Pending &p = it->second;
    // What the host may send back: never more than the call's buffer can take, and data only where it belongs.
    const bool carriesData = p.kind != wire::Kind::Write;
    const DWORD limit = carriesData ? p.outputLength : p.inputLength;
    const std::size_t expected = NT_ERROR(c.status) || !carriesData ? 0 : std::min<std::size_t>(c.information, p.outputLength);
    if (c.payload.size() != expected || (!NT_ERROR(c.status) && c.information > limit))
        return false;
    if (!c.payload.empty())
        std::memcpy(p.output, c.payload.data(), c.payload.size());
    finish(it, c.status, std::min(c.information, limit));
    guard.unlock();
    completed.notify_all();
    return true;
}

void DeviceFile::readLoop()
{
    std::vector<std::uint8_t> buffer(wire::MaxFrameSize);
    bool broken = false;
    // The open's answer may have brought more bytes along.
    for (;;) {
        while (auto frame = frames.next()) {
            auto c = wire::decodeCompletion(frame->data(), frame->size());
            if (!c || !deliver(*c)) {
                broken = true;
                break;
            }
        }
        if (broken || frames.broken())
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        frames.append(buffer.data(), std::size_t(n));
    }
    // A host that breaks the protocol is left: the device goes back to it when the handle is closed.
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard guard(lock);
    const NTSTATUS status = closing && !broken ? STATUS_CANCELLED : StatusDeviceNotConnected;
    while (!pending.empty())
        finish(pending.begin(), status, 0);
    lost = true;
    completed.notify_all();
}

BOOL issue(HANDLE handle, wire::Kind kind, DWORD code, const void *input, DWORD inputLength, void *output,
           DWORD outputLength, DWORD *count, OVERLAPPED *overlapped)
{
    auto file = handles().get<DeviceFile>(handle);
    if (!file) {
        if (count)
            *count = 0;
        return fail(ERROR_INVALID_HANDLE);
    }
    return file->call(kind, code, input, inputLength, output, outputLength, count, overlapped);
}

} // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, SECURITY_ATTRIBUTES *, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE)
{
    const std::u16string path = text(fileName);
    const std::u16string prefix(DevicePrefix);
    if (creationDisposition != OPEN_EXISTING) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path.compare(0, prefix.size(), prefix) != 0) {
        fail(ERROR_FILE_NOT_FOUND); // only devices live here
        return INVALID_HANDLE_VALUE;
    }
    const std::string name = dosName(path.substr(prefix.size()));
    if (name.empty()) {
        fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    auto file = DeviceFile::open(name, desiredAccess, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, error);
    if (!file) {
        fail(error);
        return INVALID_HANDLE_VALUE;
    }
    return handles().add(std::move(file));
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead, OVERLAPPED *overlapped)
{
    return issue(file, wire::Kind::Read, 0, nullptr, 0, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten, OVERLAPPED *overlapped)
{
    return issue(file, wire::Kind::Write, 0, buffer, bytesToWrite, nullptr, 0, bytesWritten, overlapped);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void *inBuffer, DWORD inBufferSize, void *outBuffer,
                     DWORD outBufferSize, DWORD *bytesReturned, OVERLAPPED *overlapped)
{
    return issue(device, wire::Kind::DeviceControl, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                 bytesReturned, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *overlapped, DWORD *bytesTransferred, BOOL wait)
{
    auto device = handles().get<DeviceFile>(file);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    if (!overlapped)
        return fail(ERROR_INVALID_PARAMETER);
    return device->result(overlapped, bytesTransferred, wait);
}

BOOL CancelIoEx(HANDLE file, OVERLAPPED *overlapped)
{
    auto device = handles().get<DeviceFile>(file);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    return device->cancel(overlapped);
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES *, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name) {
        fail(ERROR_INVALID_PARAMETER); // named events are not supported
        return nullptr;
    }
    return handles().add(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event)
{
    auto e = handles().get<Event>(event);
    if (!e)
        return fail(ERROR_INVALID_HANDLE);
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    auto e = handles().get<Event>(event);
    if (!e)
        return fail(ERROR_INVALID_HANDLE);
    e->reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto e = handles().get<Event>(handle);
    if (!e) {
        fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return e->wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE object)
{
    auto taken = handles().take(object);
    if (!taken)
        return fail(ERROR_INVALID_HANDLE);
    if (auto file = std::dynamic_pointer_cast<DeviceFile>(taken))
        file->close();
    return TRUE;
}

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max)
{
    if (!deviceName || (!targetPath && max)) {
        fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string name = dosName(text(deviceName));
    struct stat info{};
    if (name.empty() || ::stat(wire::devicePath(name).c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        fail(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::u16string target = std::u16string(TargetPrefix) + std::u16string(name.begin(), name.end());
    target.push_back(u'\0');
    target.push_back(u'\0');
    if (target.size() > max) {
        fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(target.begin(), target.end(), targetPath);
    return DWORD(target.size());
}

DeviceIoCounts deviceIoCounts()
{
    DeviceIoCounts c;
    c.opens = counters.opens;
    c.reads = counters.reads;
    c.writes = counters.writes;
    c.controls = counters.controls;
    c.cancels = counters.cancels;
    return c;
}

DeviceIoCounts threadDeviceIoCounts()
{
    return threadCounts;
}

} // namespace platform
