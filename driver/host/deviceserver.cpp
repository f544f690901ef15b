// The device sockets and the sessions of their clients.

#include "deviceserver.h"

#include "drevonix/hostprotocol.h"
#include "platform.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace wire = drevonix::wire;

// One client connection.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(int socket, std::string device) : fd(socket), name(std::move(device)) {}
    ~Session() { ::close(fd); }

    void start()
    {
        auto self = shared_from_this();
        {
            std::lock_guard guard(registryLock);
            live.insert(this);
        }
        std::thread([self] { self->writeLoop(); }).detach();
        std::thread([self] { self->readLoop(); }).detach();
    }

    void disconnect() { ::shutdown(fd, SHUT_RDWR); }

    static std::mutex registryLock;
    static std::condition_variable registryChanged;
    static std::set<Session *> live;

private:
    void readLoop()
    {
        wire::FrameReader frames;
        std::uint8_t buffer[8192];
        bool ok = true;
        while (ok) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            frames.append(buffer, std::size_t(n));
            while (auto frame = frames.next()) {
                auto request = wire::decodeRequest(frame->data(), frame->size());
                if (!request || !handle(*request)) {
                    ok = false;
                    break;
                }
            }
            if (frames.broken())
                ok = false;
        }
        // Gone or broken: its requests are cancelled and its handle closed.
        if (file)
            file->close();
        file.reset();
        {
            std::lock_guard guard(lock);
            readerDone = true;
            changed.notify_all();
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    void writeLoop()
    {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return !outbox.empty() || readerDone; });
            if (outbox.empty())
                break;
            auto frame = std::move(outbox.front());
            outbox.pop_front();
            guard.unlock();
            std::size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += std::size_t(n);
            }
            guard.lock();
            if (sent < frame.size())
                break;
        }
        guard.unlock();
        std::lock_guard registry(registryLock);
        live.erase(this);
        registryChanged.notify_all();
    }

    void send(wire::Kind kind, std::uint64_t id, NTSTATUS status, std::size_t information = 0,
              std::vector<std::uint8_t> data = {})
    {
        wire::Completion c;
        c.kind = kind;
        c.id = id;
        c.status = status;
        c.information = std::uint32_t(information);
        c.payload = std::move(data);
        std::lock_guard guard(lock);
        outbox.push_back(wire::encode(c));
        changed.notify_all();
    }

    // False when the request breaks the protocol (the connection then ends).
    bool handle(wire::Request &r)
    {
        switch (r.kind) {
        case wire::Kind::Open: {
            if (file) {
                send(r.kind, r.id, STATUS_INVALID_DEVICE_STATE);
                return true;
            }
            NTSTATUS status = kmdf::File::open(name, file);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                status = STATUS_NO_SUCH_DEVICE;
            send(r.kind, r.id, status);
            return true;
        }
        case wire::Kind::Close: {
            if (!file) {
                send(r.kind, r.id, STATUS_INVALID_HANDLE);
                return true;
            }
            auto self = shared_from_this();
            auto closing = std::move(file);
            const std::uint64_t id = r.id;
            closing->close([self, id] { self->send(wire::Kind::Close, id, STATUS_SUCCESS); });
            return true;
        }
        case wire::Kind::Cancel: {
            std::shared_ptr<kmdf::IoRequest> target;
            {
                std::lock_guard guard(lock);
                auto it = pending.find(r.id);
                if (it != pending.end())
                    target = it->second;
            }
            if (target)
                target->cancel();
            return true;
        }
        default:
            break;
        }
        {
            std::lock_guard guard(lock);
            if (pending.count(r.id))
                return false; // an id already pending
        }
        if (!file) {
            send(r.kind, r.id, STATUS_INVALID_HANDLE);
            return true;
        }
        if (r.outputLength > wire::MaxBufferLength) {
            send(r.kind, r.id, STATUS_INVALID_PARAMETER);
            return true;
        }
        {
            std::lock_guard guard(lock);
            pending[r.id] = nullptr;
        }
        auto self = shared_from_this();
        const std::uint64_t id = r.id;
        const wire::Kind kind = r.kind;
        kmdf::IoCallback done = [self, id, kind](const kmdf::IoResult &result) {
            {
                std::lock_guard guard(self->lock);
                self->pending.erase(id);
            }
            self->send(kind, id, result.status, result.information, result.output);
        };
        std::shared_ptr<kmdf::IoRequest> request;
        if (kind == wire::Kind::Read)
            request = file->read(r.outputLength, std::move(done));
        else if (kind == wire::Kind::Write)
            request = file->write(std::move(r.payload), std::move(done));
        else
            request = file->deviceControl(r.code, std::move(r.payload), r.outputLength, std::move(done));
        std::lock_guard guard(lock);
        auto it = pending.find(id);
        if (it != pending.end())
            it->second = request;
        return true;
    }

    int fd;
    std::string name;
    std::shared_ptr<kmdf::File> file; // the reader thread's own
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> outbox;
    bool readerDone = false;
    std::map<std::uint64_t, std::shared_ptr<kmdf::IoRequest>> pending;
};

std::mutex Session::registryLock;
std::condition_variable Session::registryChanged;
std::set<Session *> Session::live;

DeviceServer::DeviceServer(std::string directory, std::string deviceName)
    : name(std::move(deviceName)), path(directory + "/" + name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "drevonix-host: socket path too long: %s\n", path.c_str());
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str()); // a stale socket of an earlier run: the directory's lock says we own it
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "drevonix-host: cannot serve %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return;
    }
    acceptor = std::thread([this] { acceptLoop(); });
}

DeviceServer::~DeviceServer()
{
    if (fd < 0)
        return;
    ::unlink(path.c_str());
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    ::close(fd);
}

void DeviceServer::acceptLoop()
{
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::make_shared<Session>(client, name)->start();
    }
}

void DeviceServer::disconnectAll()
{
    std::unique_lock guard(Session::registryLock);
    for (Session *s : Session::live)
        s->disconnect();
    Session::registryChanged.wait_for(guard, std::chrono::seconds(10), [] { return Session::live.empty(); });
}
