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

// Unsent answers a connection may have before its requests are no longer read: a client that sends requests
// and never reads their answers stops being served, instead of growing the host without limit.
constexpr std::size_t MaxUnsentAnswers = std::size_t(1) << 20;

// One client connection: a reader thread that takes the requests in order and a writer thread that sends the
// completions.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(int socket, std::string device) : fd(socket), name(std::move(device)) {}
    // Both threads have ended (each held the session), or they never started.
    ~Session()
    {
        // Out of the registry before the descriptor goes: disconnectAll() shuts down the descriptor of every
        // session in it, and a number closed here may already belong to the next connection (or any other file).
        {
            std::lock_guard registry(registryLock);
            live.erase(this);
            registryChanged.notify_all();
        }
        ::close(fd);
    }

    // Throws when a thread cannot be made (the host out of threads or memory); nothing of the session then
    // runs, and the connection closes once the last reference to it goes.
    void start()
    {
        auto self = shared_from_this();
        {
            std::lock_guard guard(registryLock);
            live.insert(this);
        }
        std::thread writer([self] { self->writeLoop(); });
        try {
            std::thread([self] { self->readLoop(); }).detach();
        } catch (...) {
            // The writer ends as after a reader that is done, with nothing to send.
            {
                std::lock_guard guard(lock);
                readerDone = true;
                changed.notify_all();
            }
            writer.detach();
            throw;
        }
        writer.detach();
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
            if (n < 0 && errno == EINTR)
                continue; // a signal for the process that embeds the server, not the end of the connection
            if (n <= 0)
                break;
            frames.append(buffer, std::size_t(n));
            while (ok) {
                // Each request only once the answers before it have mostly gone out.
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return unsent <= MaxUnsentAnswers || writerDone; });
                    if (writerDone) {
                        ok = false;
                        break;
                    }
                }
                auto frame = frames.next();
                if (!frame)
                    break;
                auto request = wire::decodeRequest(frame->data(), frame->size());
                if (!request || !handle(*request))
                    ok = false;
            }
            if (frames.broken())
                ok = false;
        }
        // Gone or broken: its requests are cancelled and its handle closed. Every request taken up before gets
        // its completion, and only then does the connection end.
        if (file) {
            {
                std::lock_guard guard(lock);
                handleClosing = true;
            }
            auto self = shared_from_this();
            file->close([self] {
                std::lock_guard guard(self->lock);
                self->handleClosing = false;
                self->changed.notify_all();
            });
        }
        file.reset();
        {
            // Once the connection has ended, the device can be opened again.
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return pending.empty() && !handleClosing; });
            readerDone = true;
            changed.notify_all();
        }
        // The writer ends the connection once it has sent them.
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
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += std::size_t(n);
            }
            guard.lock();
            unsent -= frame.size();
            changed.notify_all();
            if (sent < frame.size())
                break;
        }
        // The reader may wait for room in a connection that can no longer send, or still read from one whose
        // answers can no longer go out: it ends too.
        writerDone = true;
        outbox.clear();
        unsent = 0;
        changed.notify_all();
        guard.unlock();
        ::shutdown(fd, SHUT_RDWR);
    }

    // Queues the completion of a request; it is no longer pending from here on.
    void complete(wire::Kind kind, std::uint64_t id, NTSTATUS status, std::size_t information = 0,
                  std::vector<std::uint8_t> data = {})
    {
        wire::Completion c;
        c.kind = kind;
        c.id = id;
        c.status = status;
        c.information = std::uint32_t(information);
        c.payload = std::move(data);
        auto frame = wire::encode(c);
        std::lock_guard guard(lock);
        pending.erase(id);
        if (!writerDone) {
            unsent += frame.size();
            outbox.push_back(std::move(frame));
        }
        changed.notify_all();
    }

    // False when the request breaks the protocol (the connection then ends).
    bool handle(wire::Request &r)
    {
        if (r.kind == wire::Kind::Cancel) {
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
        {
            std::lock_guard guard(lock);
            if (pending.count(r.id))
                return false; // an id already pending
        }
        switch (r.kind) {
        case wire::Kind::Open: {
            if (file) {
                complete(r.kind, r.id, STATUS_INVALID_DEVICE_STATE);
                return true;
            }
            NTSTATUS status = kmdf::File::open(name, file);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                status = STATUS_NO_SUCH_DEVICE;
            complete(r.kind, r.id, status);
            return true;
        }
        case wire::Kind::Close: {
            if (!file) {
                complete(r.kind, r.id, STATUS_INVALID_HANDLE);
                return true;
            }
            {
                std::lock_guard guard(lock);
                pending[r.id] = nullptr;
            }
            auto self = shared_from_this();
            auto closing = std::move(file);
            const std::uint64_t id = r.id;
            closing->close([self, id] { self->complete(wire::Kind::Close, id, STATUS_SUCCESS); });
            return true;
        }
        default:
            break;
        }
        if (!file) {
            complete(r.kind, r.id, STATUS_INVALID_HANDLE);
            return true;
        }
        if (r.outputLength > wire::MaxBufferLength) {
            complete(r.kind, r.id, STATUS_INVALID_PARAMETER);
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
            self->complete(kind, id, result.status, result.information, result.output);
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
    std::size_t unsent = 0; // bytes of the answers queued or being sent
    bool readerDone = false;
    bool writerDone = false;
    bool handleClosing = false; // the reader's handle, closed as the connection ends
    // Requests taken up and not completed yet (a close among them until the handle's requests have ended).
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
    {
        std::lock_guard guard(stopLock);
        stopping = true;
        stopChanged.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    ::close(fd);
}

void DeviceServer::acceptLoop()
{
    bool paused = false;
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            paused = false;
            std::shared_ptr<Session> session;
            try {
                session = std::make_shared<Session>(client, name);
                session->start();
            } catch (const std::exception &e) {
                // No thread (or memory) for it now: this connection is refused, the others and the later ones
                // are served as before.
                if (!session)
                    ::close(client);
                session.reset();
                std::fprintf(stderr, "drevonix-host: %s: cannot serve a connection (%s), refused\n", name.c_str(),
                             e.what());
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
            return; // the socket was shut down: the device has gone
        // Out of descriptors or memory for now: the connection waits in the backlog until some are free again.
        if (!paused)
            std::fprintf(stderr, "drevonix-host: %s: cannot take a connection now (%s), trying again\n", name.c_str(),
                         std::strerror(error));
        paused = true;
        std::unique_lock guard(stopLock);
        if (stopChanged.wait_for(guard, AcceptPause, [this] { return stopping; }))
            return;
    }
}

std::size_t DeviceServer::connections()
{
    std::lock_guard guard(Session::registryLock);
    return Session::live.size();
}

void DeviceServer::disconnectAll()
{
    std::unique_lock guard(Session::registryLock);
    for (Session *s : Session::live)
        s->disconnect();
    Session::registryChanged.wait_for(guard, std::chrono::seconds(10), [] { return Session::live.empty(); });
}
