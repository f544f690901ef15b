// The Controller's work queue: jobs posted from any thread run in the link's thread, in the order they were
// queued, one at a time (also when one waits in a local event loop), and a caller's blocking link call takes its
// turn among them. Over a link whose exchange the test watches from the link's thread.
#include "controller.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSemaphore>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include <sys/resource.h>

bool waitFor(const std::function<bool()> &condition, int ms = 5000);

namespace {

// Logs every write and read in the order the link sees them; a read can be held until the test lets it go, or
// wait in a local event loop first, as the serial link's does.
class WatchedLink : public Connection
{
public:
    explicit WatchedLink(QObject *parent) : Connection(parent, QStringLiteral("watched")) {}

    Type type() const override { return Unknown; }
    bool isConnected() override { return true; }

    QByteArray command(const QByteArray &command, const QByteArray &terminator, int timeoutMs) override
    {
        EXPECT_EQ(QThread::currentThread(), thread());
        EXPECT_FALSE(busy.exchange(true)) << "two operations at once";
        const QByteArray reply = Connection::command(command, terminator, timeoutMs);
        busy = false;
        return reply;
    }
    bool write(const QByteArray &data, int) override
    {
        record("write " + QString::fromLatin1(data));
        return true;
    }
    QByteArray read(int) override
    {
        if (hold)
            gate.acquire();
        if (localLoopMs > 0) {
            QEventLoop loop;
            QTimer::singleShot(localLoopMs.load(), &loop, &QEventLoop::quit);
            loop.exec();
        }
        record(QStringLiteral("read"));
        return ":";
    }

    void record(const QString &entry)
    {
        std::lock_guard lock(logMutex);
        entries.append(entry);
    }
    QStringList log()
    {
        std::lock_guard lock(logMutex);
        return entries;
    }
    void letGo()
    {
        hold = false;
        gate.release(1000);
    }

    std::atomic<bool> hold{false};
    std::atomic<int> localLoopMs{0};

private:
    std::atomic<bool> busy{false};
    QSemaphore gate;
    std::mutex logMutex;
    QStringList entries;
};

class ControllerQueue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        controller = std::make_shared<Controller>("watched", [this](QObject *parent, const QString &) {
            link = new WatchedLink(parent);
            return link;
        });
        // The link is built by the Controller's first job: once a later one has run, it is there.
        controller->call([] { return true; });
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(link->thread(), &controller->thread);
    }

    // A job that sends one command under the Controller's mutex, as a Commands stream's does.
    std::function<void()> commandJob(const QByteArray &command, std::function<void()> then = {})
    {
        return [this, command, then] {
            {
                QMutexLocker lock(&controller->mutex);
                link->command(command, "", 100);
            }
            if (then)
                then();
        };
    }

    bool logHas(const QString &entry)
    {
        return waitFor([&] { return link->log().contains(entry); });
    }

    WatchedLink *link = nullptr;
    // What the tests' jobs touch lives as long as the fixture: a job may still be on its way out (unlocking,
    // releasing) when the test body has seen what it waited for and returned. The Controller is declared after it,
    // so it goes first, and its end waits for its thread and with it for the last job.
    std::mutex ranMutex;
    std::vector<std::vector<int>> ran;
    QSemaphore finished;
    std::shared_ptr<Controller> controller;
};

TEST_F(ControllerQueue, JobsFromManyThreadsRunInTheirOrderOneAtATimeNoneLost)
{
    constexpr int Posters = 4, Jobs = 250;
    ran.resize(Posters);
    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p) {
        posters.emplace_back([this, p] {
            for (int i = 0; i < Jobs; ++i) {
                controller->post([this, p, i] {
                    commandJob("x")();
                    {
                        std::lock_guard lock(ranMutex);
                        ran[size_t(p)].push_back(i);
                    }
                    finished.release();
                });
            }
        });
    }
    for (auto &poster : posters)
        poster.join();
    ASSERT_TRUE(finished.tryAcquire(Posters * Jobs, 10000));
    for (int p = 0; p < Posters; ++p) {
        ASSERT_EQ(ran[size_t(p)].size(), size_t(Jobs));
        for (int i = 0; i < Jobs; ++i)
            EXPECT_EQ(ran[size_t(p)][size_t(i)], i);
    }
}

TEST_F(ControllerQueue, ABlockingCallTakesItsTurnUnderTheMutex)
{
    link->hold = true;
    controller->post(commandJob("a"));
    ASSERT_TRUE(logHas("write a"));
    // Queued behind the command that waits for its reply; it neither overtakes it nor waits for a caller that
    // holds the mutex.
    auto result = std::async(std::launch::async, [&] {
        return controller->call([&] {
            EXPECT_FALSE(controller->mutex.tryLock()) << "the call runs without the Controller's mutex";
            link->record("call");
            return 7;
        });
    });
    link->letGo();
    EXPECT_EQ(result.get(), 7);
    EXPECT_EQ(link->log(), (QStringList{"write a", "read", "call"}));
}

TEST_F(ControllerQueue, AJobWaitingInALocalEventLoopKeepsTheNextOneOut)
{
    link->hold = true;
    link->localLoopMs = 30;
    controller->post(commandJob("a", [this] { finished.release(); }));
    ASSERT_TRUE(logHas("write a"));
    // Posted while the first job is about to wait in its local event loop, which lets posted events through.
    controller->post(commandJob("b", [this] { finished.release(); }));
    link->letGo();
    ASSERT_TRUE(finished.tryAcquire(2, 10000));
    EXPECT_EQ(link->log(), (QStringList{"write a", "read", "write b", "read"}));
}

TEST_F(ControllerQueue, LeftWorkOverlapsWithTheNextCommandAndIsNeverLeftBehind)
{
    link->hold = true;
    const auto replyAfter = [this](const QString &name) {
        return [this, name] {
            controller->afterJob([this, name] {
                link->record("reply " + name);
                finished.release();
            });
        };
    };
    controller->post(commandJob("a", replyAfter("a")));
    ASSERT_TRUE(logHas("write a"));
    controller->post(commandJob("b", replyAfter("b")));
    // A job that sends nothing: the work that b left is due when it ends.
    controller->post([this] { link->record("c"); });
    controller->post(commandJob("d", replyAfter("d")));
    link->letGo();
    ASSERT_TRUE(finished.tryAcquire(3, 10000));
    // a's reply goes out while b waits for the controller; b's after c, which never waits; d's at once, since
    // nothing is queued behind it.
    EXPECT_EQ(link->log(), (QStringList{"write a", "read", "write b", "reply a", "read", "c", "reply b", "write d",
                                        "read", "reply d"}));
}

// A link that tells in which thread it was built and ended.
class LifeLink : public Connection
{
public:
    LifeLink(QObject *parent, std::shared_ptr<QSemaphore> ended, std::atomic<QThread *> *endedIn)
        : Connection(parent, QStringLiteral("life")), ended(std::move(ended)), endedIn(endedIn)
    {
    }
    ~LifeLink() override
    {
        *endedIn = QThread::currentThread();
        ended->release();
    }
    Type type() const override { return Unknown; }

private:
    std::shared_ptr<QSemaphore> ended;
    std::atomic<QThread *> *endedIn;
};

TEST(ControllerLife, TheLinkIsBuiltAsTheFirstJobAndEndedInItsThreadWhoeverLetsGo)
{
    // Building the link waits for the controller; the Controller is there at once, and what is queued waits for
    // the link.
    auto opening = std::make_shared<QSemaphore>();
    auto ended = std::make_shared<QSemaphore>();
    auto over = std::make_shared<QSemaphore>();
    std::atomic<QThread *> builtIn{nullptr}, endedIn{nullptr};
    std::shared_ptr<Controller> controller = Controller::share(
        "life",
        [&, opening, ended](QObject *parent, const QString &) -> Connection * {
            opening->acquire();
            builtIn = QThread::currentThread();
            return new LifeLink(parent, ended, &endedIn);
        },
        [over] { over->release(); });
    auto ran = std::make_shared<QSemaphore>();
    controller->post([controller = controller.get(), ran] {
        EXPECT_NE(controller->connection, nullptr);
        ran->release();
    });
    EXPECT_FALSE(ran->tryAcquire(1, 50));
    opening->release();
    ASSERT_TRUE(ran->tryAcquire(1, 10000));
    QThread *const linkThread = &controller->thread;
    EXPECT_EQ(builtIn.load(), linkThread);

    // The last share goes in the link's own thread, at the end of a job: the Controller ends on another thread,
    // which waits for the link's thread, and the link ends in its own thread.
    auto go = std::make_shared<QSemaphore>();
    controller->post([go] { go->acquire(); });
    controller->post([last = controller] {});
    controller.reset();
    go->release();
    ASSERT_TRUE(ended->tryAcquire(1, 10000));
    EXPECT_EQ(endedIn.load(), linkThread);
    // The end is over (the Controller deleted) before the test is.
    EXPECT_TRUE(over->tryAcquire(1, 10000));
}

TEST(ControllerLife, AnAddressThatIsNoTextBuildsNoLink)
{
    bool built = false;
    auto controller = std::make_shared<Controller>(std::string("tty\xff\xfe", 5), [&](QObject *parent, const QString &a) {
        built = true;
        return Connection::create(parent, a);
    });
    EXPECT_EQ(controller->call([&] { return controller->connection; }), nullptr);
    EXPECT_FALSE(built);
}

TEST_F(ControllerQueue, AUseGivenUpBeforeItsTurnLeavesTheLinkAlone)
{
    // Two uses wait behind a job that holds the link's thread; the caller of one gives up meanwhile.
    auto gate = std::make_shared<QSemaphore>();
    controller->post([gate] { gate->acquire(); });
    std::atomic<bool> firstGone{false};
    std::promise<std::optional<QByteArray>> first;
    std::promise<bool> second;
    controller->useLink([&] { return firstGone.load(); },
                        [](Connection *link) { return link->command("given up", "", 100); },
                        [&](std::optional<QByteArray> reply) { first.set_value(std::move(reply)); },
                        Controller::LinkUse::WritesNothing);
    controller->useLink([] { return false; },
                        [this](Connection *link) {
                            // Under the Controller's mutex, in the link's thread.
                            EXPECT_FALSE(controller->mutex.tryLock());
                            link->command("wanted", "", 100);
                        },
                        [&](bool ran) { second.set_value(ran); }, Controller::LinkUse::WritesNothing);
    firstGone = true;
    gate->release();
    EXPECT_EQ(first.get_future().get(), std::nullopt);
    EXPECT_TRUE(second.get_future().get());
    EXPECT_TRUE(logHas("write wanted"));
    EXPECT_FALSE(link->log().contains("write given up"));
}

// A link whose goodbye takes until the test lets it go (or 3 s at most).
class SlowGoodbyeLink : public Connection
{
public:
    SlowGoodbyeLink(QObject *parent, std::shared_ptr<QSemaphore> goodbye)
        : Connection(parent, QStringLiteral("slow")), goodbye(std::move(goodbye))
    {
    }
    ~SlowGoodbyeLink() override { goodbye->tryAcquire(1, 3000); }
    Type type() const override { return Unknown; }

private:
    std::shared_ptr<QSemaphore> goodbye;
};

TEST(ControllerLife, WithoutAThreadForItsEndTheControllerEndsWhereNobodyWaitsForIt)
{
    // No thread can be had for a Controller's end.
    struct FailingEndThreads {
        FailingEndThreads() { Controller::startEndThread = [](const std::function<void()> &) { return false; }; }
        ~FailingEndThreads() { Controller::startEndThread = own; }
        const Controller::EndThreadStart own = Controller::startEndThread;
    } failing;
    auto goodbye = std::make_shared<QSemaphore>();
    const auto makeLink = [goodbye](QObject *parent, const QString &) -> Connection * {
        return new SlowGoodbyeLink(parent, goodbye);
    };
    std::atomic<bool> over{false};
    std::thread::id endedOn;
    std::shared_ptr<Controller> controller = Controller::share("slow", makeLink, [&] {
        endedOn = std::this_thread::get_id();
        over = true;
    });
    ASSERT_NE(controller, nullptr);
    controller->call([] { return true; });

    // The thread that lets go (one of the RPC library's, say) goes on at once; the link's goodbye and the end come
    // later, elsewhere.
    QElapsedTimer letGo;
    letGo.start();
    controller.reset();
    EXPECT_LT(letGo.elapsed(), 1000);
    EXPECT_FALSE(over.load());
    goodbye->release();
    ASSERT_TRUE(waitFor([&] { return over.load(); }, 10000));
    EXPECT_NE(endedOn, std::this_thread::get_id());

    // The link's own thread lets go, at the end of a job: the end comes all the same, and not in that thread.
    over = false;
    controller = Controller::share("slow", makeLink, [&] {
        endedOn = std::this_thread::get_id();
        over = true;
    });
    ASSERT_NE(controller, nullptr);
    std::atomic<std::thread::id> linkThread;
    auto go = std::make_shared<QSemaphore>();
    controller->post([go, &linkThread] {
        linkThread = std::this_thread::get_id();
        go->acquire();
    });
    controller->post([last = controller] {});
    controller.reset();
    go->release();
    goodbye->release();
    ASSERT_TRUE(waitFor([&] { return over.load(); }, 10000));
    EXPECT_NE(endedOn, linkThread.load());
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space as it is now, in bytes: no new thread's stack fits beyond it.
rlim_t addressSpaceInUse()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            return rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) * 1024;
    return 0;
}
#endif

TEST(ControllerLife, AControllerWhoseThreadCannotStartIsNoneAndLeavesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings do not bear a capped address space";
#else
    std::atomic<int> built{0}, ended{0};
    std::atomic<QThread *> endedIn{nullptr};
    const auto makeLink = [&](QObject *parent, const QString &) -> Connection * {
        ++built;
        return new LifeLink(parent, std::make_shared<QSemaphore>(), &endedIn);
    };
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    const rlim_t inUse = addressSpaceInUse();
    ASSERT_GT(inUse, rlim_t(0));
    rlimit capped = old;
    capped.rlim_cur = inUse + (1 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &capped), 0);
    // Stacks of threads that have ended are kept for new ones, and threads of earlier tests may still be ending:
    // threads that wait take up every stack to be had, until none is left for the Controller's.
    QSemaphore release;
    std::vector<std::thread> holders;
    // Controllers that found a stack freed meanwhile.
    std::vector<std::shared_ptr<Controller>> started;
    bool refused = false;
    for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
        try {
            while (holders.size() < 1000)
                holders.emplace_back([&release] { release.acquire(); });
        } catch (const std::system_error &) {
        }
        std::shared_ptr<Controller> controller = Controller::share("life", makeLink, [&] { ++ended; });
        refused = controller == nullptr;
        if (controller)
            started.push_back(std::move(controller));
    }
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
    release.release(int(holders.size()));
    for (std::thread &holder : holders)
        holder.join();
    ASSERT_LT(holders.size(), size_t(1000));
    EXPECT_TRUE(refused);
    // The refused one built no link and is never ended; the others are, once let go.
    const int others = int(started.size());
    started.clear();
    EXPECT_TRUE(waitFor([&] { return ended == others; }, 10000));
    EXPECT_EQ(built.load(), others);

    // Once threads are to be had again, Controllers are too.
    auto done = std::make_shared<QSemaphore>();
    std::shared_ptr<Controller> controller = Controller::share("life", makeLink, [done] { done->release(); });
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(controller->call([&] { return controller->connection; }), nullptr);
    controller.reset();
    EXPECT_TRUE(done->tryAcquire(1, 10000));
#endif
}

} // namespace
