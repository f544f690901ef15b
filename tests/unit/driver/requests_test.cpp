// Device requests: reads and writes on each access path, the waits with their time-outs, counts, flushing,
// refused requests, and the completion rule when a wait's cancellation meets its timer or its byte.

#include "cardbench.h"

#include <atomic>
#include <functional>
#include <random>

namespace {

using card::Model;
using namespace drevonix;
using namespace std::chrono_literals;

using DriverRequests = CardBench;

std::vector<std::uint8_t> text(const std::string &s)
{
    return {s.begin(), s.end()};
}

TEST_F(DriverRequests, TheControllerAnswersThroughTheFifos)
{
    for (auto [model, windows] : {std::pair<Model, std::vector<std::uint32_t>>{Model::B, {512}}, {Model::B, {128}},
                                  {Model::C, {512}}, {Model::D, {512}}, {Model::D, {128}}, {Model::E, {512}}}) {
        Slot &s = add(model, windows);
        IoWait w = s.write(text("MG \"hi\"\r"));
        EXPECT_EQ(w.result().information, 8u);
        std::string reply;
        ASSERT_TRUE(eventually([&] {
            const auto out = s.read(512).result().output;
            reply.append(out.begin(), out.end());
            return !reply.empty() && reply.back() == ':';
        })) << card::modelName(model);
        EXPECT_EQ(reply, "hi\r\n:") << card::modelName(model);
        remove(s);
    }
}

TEST_F(DriverRequests, ReadsAndWritesMoveWhatTheFifosHoldOrTake)
{
    Slot &count = add(Model::C);
    count.card->hold(true);
    count.card->sendReply(std::vector<std::uint8_t>(10, 'x'));
    ASSERT_TRUE(eventually([&] { return count.card->readFifoCount() == 10; }));
    IoWait r = count.read(512);
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(r.result().output, std::vector<std::uint8_t>(10, 'x'));
    EXPECT_EQ(count.read(512).result().information, 0u);
    EXPECT_EQ(count.write(std::vector<std::uint8_t>(100, 'a')).result().information, 100u);
    EXPECT_EQ(count.write(std::vector<std::uint8_t>(600, 'b')).result().information, 411u);
    EXPECT_EQ(count.write({'c'}).result().information, 0u);
    EXPECT_EQ(count.card->droppedWrites(), 0u);

    for (auto [model, windows] : {std::pair<Model, std::vector<std::uint32_t>>{Model::B, {128}}, {Model::D, {128}},
                                  {Model::E, {512}}}) {
        Slot &flags = add(model, windows);
        flags.card->hold(true);
        flags.card->sendReply(std::vector<std::uint8_t>(700, 'y'));
        ASSERT_TRUE(eventually([&] { return flags.card->readFifoCount() == 700; }));
        EXPECT_EQ(flags.read(512).result().information, 512u) << card::modelName(model);
        EXPECT_EQ(flags.read(512).result().information, 188u);
        EXPECT_EQ(flags.write(std::vector<std::uint8_t>(600, 'z')).result().information, 511u);
        EXPECT_EQ(flags.write({'z'}).result().information, 0u);
        EXPECT_EQ(flags.write({'z'}).status(), STATUS_SUCCESS);
        EXPECT_EQ(flags.card->droppedWrites(), 0u);
        remove(flags);
    }
}

// CardModelD's flag variant reads its FIFO flags from the register on which the interrupt routine runs its
// status byte handshake. A status byte raised at the moment a loop reads the flags must wait for that step: the
// loop keeps its flags and the routine its byte.
TEST_F(DriverRequests, AStatusByteRaisedDuringAFlagReadWaitsForTheStep)
{
    struct Case
    {
        const char *what;
        std::uint8_t status; // read as flags it would say "nothing to read" (bit 5) or "write FIFO full" (bit 6)
        std::function<std::size_t(Slot &)> act;
        std::size_t expected;
    } cases[] = {
        {"read", 0xBB, [](Slot &s) { return s.read(512).result().information; }, 512},
        {"write", 0x41, [](Slot &s) { return s.write(std::vector<std::uint8_t>(600, 'z')).result().information; }, 511},
        {"read FIFO count", 0xBB, [](Slot &s) { return std::size_t(s.count(QueueCountReadFifo)); }, 1},
    };
    for (const auto &c : cases) {
        Slot &s = add(Model::D, {128});
        s.card->hold(true);
        s.card->sendReply(std::vector<std::uint8_t>(700, 'y'));
        ASSERT_TRUE(eventually([&] { return s.card->idle() && s.count(QueueCountStatusBytes) == 1; })) << c.what;
        s.control(IOCTL_FLUSH, int32Input(FlushStatusBytes), 0);

        // At the loop's first flag read, raise the status byte and let the interrupt routine get as far as it
        // can: up to its fetch handshake, where it is then held until the loop's read has come, or up to the
        // interrupt's lock, which the loop holds for its step.
        const auto tester = std::this_thread::get_id();
        std::atomic<bool> armed{true}, inStep{false}, heldOff{false};
        s.card->onRegisterAccess([&](std::uint32_t offset, unsigned, bool write) {
            if (offset != RegHandshake || write)
                return;
            if (std::this_thread::get_id() != tester) {
                if (inStep && s.card->fetchArmed()) {
                    EXPECT_TRUE(eventually([&] { return !s.card->fetchArmed(); }));
                }
                return;
            }
            if (!armed.exchange(false))
                return;
            inStep = true;
            s.card->sendStatus(c.status);
            EXPECT_TRUE(eventually([&] {
                heldOff = kmdf::Platform::interruptRoutineWaiting(s.interrupt());
                return heldOff || s.card->fetchArmed();
            }));
            if (heldOff)
                inStep = false;
        });
        EXPECT_EQ(c.act(s), c.expected) << c.what;
        s.card->onRegisterAccess(nullptr);
        EXPECT_FALSE(armed) << c.what;
        EXPECT_TRUE(heldOff) << c.what << ": the interrupt routine ran inside the loop's step";
        IoWait status = s.wait(IOCTL_WAIT_STATUS_BYTE, 5000, 1);
        ASSERT_TRUE(status.wait()) << c.what;
        EXPECT_EQ(status.result().output, std::vector<std::uint8_t>{c.status}) << c.what;
        EXPECT_EQ(s.count(QueueCountStatusBytes), 0) << c.what;
        remove(s);
    }
}

TEST_F(DriverRequests, ByteWaitsFollowTheirTimeOut)
{
    Slot &s = add(Model::B);
    // t = 0 on an empty queue: at once.
    IoWait none = s.wait(IOCTL_WAIT_STATUS_BYTE, 0, 1);
    ASSERT_TRUE(none.done());
    EXPECT_EQ(none.status(), STATUS_IO_TIMEOUT);
    // t > 0: runs out after t.
    const auto start = std::chrono::steady_clock::now();
    IoWait timed = s.wait(IOCTL_WAIT_INTERRUPT_BYTE, 60, 1);
    ASSERT_TRUE(timed.wait());
    EXPECT_EQ(timed.status(), STATUS_IO_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    // A byte before the time-out completes it, and its timer no longer matters to the next wait.
    IoWait early = s.wait(IOCTL_WAIT_STATUS_BYTE, 50, 1);
    s.card->sendStatus(0x42);
    ASSERT_TRUE(early.wait());
    EXPECT_EQ(early.result().output, std::vector<std::uint8_t>{0x42});
    // t < 0: no limit; a second wait of the kind is refused and the first keeps waiting.
    IoWait forever = s.wait(IOCTL_WAIT_STATUS_BYTE, -1, 1);
    IoWait second = s.wait(IOCTL_WAIT_STATUS_BYTE, -1, 1);
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.status(), STATUS_CANCELLED);
    // Only its timer could end it without a byte: once no callback of it is running or still to come, the
    // wait must still be pending.
    const WDFTIMER timer = s.context()->StatusTimer;
    ASSERT_TRUE(eventually([&] { return kmdf::Platform::timerIdle(timer); }));
    EXPECT_FALSE(forever.done());
    s.card->sendStatus(0x43);
    ASSERT_TRUE(forever.wait());
    EXPECT_EQ(forever.result().output, std::vector<std::uint8_t>{0x43});
}

// The two byte waits share one cancel routine: cancelling the pending wait of one kind leaves the other kind's
// pending wait and its timer alone, so that wait still times out at its own time.
TEST_F(DriverRequests, CancellingAByteWaitLeavesTheOtherKindsWaitAndItsTimer)
{
    struct Case
    {
        ULONG cancelled, kept;
    } cases[] = {{IOCTL_WAIT_STATUS_BYTE, IOCTL_WAIT_INTERRUPT_BYTE}, {IOCTL_WAIT_INTERRUPT_BYTE, IOCTL_WAIT_STATUS_BYTE}};
    for (const auto &c : cases) {
        Slot &s = add(Model::B);
        const WDFTIMER timer = c.kept == IOCTL_WAIT_STATUS_BYTE ? s.context()->StatusTimer : s.context()->InterruptTimer;
        // Under the device's lock nothing but the cancel routine (run here) can complete either wait.
        WdfObjectAcquireLock(s.node->device());
        const auto issued = std::chrono::steady_clock::now();
        IoWait kept = s.wait(c.kept, 300, 1);
        IoWait cancelled;
        s.file->deviceControl(c.cancelled, int32Input(-1), 1, cancelled.callback())->cancel();
        ASSERT_TRUE(cancelled.done()) << c.cancelled;
        EXPECT_EQ(cancelled.status(), STATUS_CANCELLED);
        EXPECT_FALSE(kept.done()) << c.kept;
        EXPECT_TRUE(kmdf::Platform::timerStarted(timer) || kmdf::Platform::callbacksOwed(timer) == 1) << c.kept;
        WdfObjectReleaseLock(s.node->device());
        ASSERT_TRUE(kept.wait()) << c.kept;
        EXPECT_EQ(kept.status(), STATUS_IO_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - issued, 300ms);
        remove(s);
    }
}

TEST_F(DriverRequests, RecordWaitsNeverWaitWithoutLimit)
{
    Slot &s = add(Model::C);
    for (int t : {-1, 0, -1000}) {
        IoWait w = s.wait(IOCTL_WAIT_DATA_RECORD, t);
        ASSERT_TRUE(w.wait(5s)) << t;
        EXPECT_EQ(w.status(), STATUS_IO_TIMEOUT) << t;
    }
    IoWait pending = s.wait(IOCTL_WAIT_DATA_RECORD, 5000);
    IoWait refused = s.wait(IOCTL_WAIT_DATA_RECORD, 5000);
    EXPECT_EQ(refused.status(), STATUS_CANCELLED);
    s.card->sendRecord(std::vector<std::uint8_t>(512, 7));
    ASSERT_TRUE(pending.wait());
    EXPECT_EQ(pending.result().information, 512u);
}

TEST_F(DriverRequests, CountsAndFlushes)
{
    Slot &s = add(Model::B);
    s.card->hold(true);
    s.card->sendReply(text("abc"));
    s.card->sendStatus(0x41);
    s.card->sendRecord(std::vector<std::uint8_t>(512, 1));
    ASSERT_TRUE(eventually([&] { return s.count(QueueCountRecords) == 1 && s.count(QueueCountStatusBytes) == 3; }));
    struct Case
    {
        std::int32_t selector;
        std::uint16_t count;
    } counts[] = {{QueueCountReadFifo, 3}, {QueueCountRecords, 1}, {QueueCountInterruptBytes, 1},
                  {QueueCountStatusBytes, 3}, {7, 0}, {-1, 0}};
    for (const auto &c : counts)
        EXPECT_EQ(s.count(c.selector), c.count) << c.selector;

    // 6: records and interrupt bytes; the status bytes and the read FIFO stay.
    EXPECT_EQ(s.control(IOCTL_FLUSH, int32Input(6), 0).status(), STATUS_SUCCESS);
    EXPECT_EQ(s.count(QueueCountRecords), 0);
    EXPECT_EQ(s.count(QueueCountInterruptBytes), 0);
    EXPECT_EQ(s.count(QueueCountStatusBytes), 3);
    EXPECT_EQ(s.count(QueueCountReadFifo), 3);
    // 0x101: only the low byte counts, so the read FIFO alone.
    EXPECT_EQ(s.control(IOCTL_FLUSH, int32Input(0x101), 0).status(), STATUS_SUCCESS);
    EXPECT_EQ(s.count(QueueCountReadFifo), 0);
    EXPECT_EQ(s.count(QueueCountStatusBytes), 3);
}

TEST_F(DriverRequests, RefusedRequests)
{
    Slot &b = add(Model::B);
    Slot &d = add(Model::D);
    b.card->sendStatus(0x41);
    ASSERT_TRUE(eventually([&] { return b.count(QueueCountStatusBytes) == 1; }));
    struct Case
    {
        Slot *slot;
        ULONG code;
        std::vector<std::uint8_t> input;
        std::size_t output;
        NTSTATUS status;
        const char *what;
    } cases[] = {
        {&b, IOCTL_WAIT_STATUS_BYTE, {0, 0}, 1, STATUS_BUFFER_TOO_SMALL, "2-byte input"},
        {&b, IOCTL_WAIT_STATUS_BYTE, {}, 1, STATUS_BUFFER_TOO_SMALL, "no input"},
        {&b, IOCTL_WAIT_STATUS_BYTE, int32Input(0), 0, STATUS_BUFFER_TOO_SMALL, "no output for a queued byte"},
        {&b, IOCTL_GET_QUEUE_COUNT, int32Input(3), 1, STATUS_BUFFER_TOO_SMALL, "1-byte count output"},
        {&b, IOCTL_FLUSH, {1}, 0, STATUS_BUFFER_TOO_SMALL, "1-byte flush input"},
        {&b, IOCTL_FLUSH + 4, int32Input(0), 4, STATUS_INVALID_DEVICE_REQUEST, "the next function number"},
        {&b, 0x220000, {}, 0, STATUS_INVALID_DEVICE_REQUEST, "another code"},
        {&d, IOCTL_WAIT_DATA_RECORD, int32Input(0), 512, STATUS_UNSUCCESSFUL, "record wait on model D"},
        {&d, IOCTL_SIGNAL_CONTROLLER, {}, 0, STATUS_UNSUCCESSFUL, "signal on model D"},
        {&b, IOCTL_SIGNAL_CONTROLLER, {}, 0, STATUS_SUCCESS, "signal on model B"},
    };
    for (auto &c : cases) {
        IoWait w = c.slot->control(c.code, c.input, c.output);
        ASSERT_TRUE(w.done()) << c.what;
        EXPECT_EQ(w.status(), c.status) << c.what;
        EXPECT_EQ(w.result().information, 0u) << c.what;
    }
    EXPECT_EQ(b.card->signals(), std::vector<std::uint8_t>{0x80});
    EXPECT_EQ(b.count(QueueCountStatusBytes), 1) << "a failed retrieval leaves the byte queued";
}

// A card of a host that runs for long keeps only the newest of the commands its controller took and of the
// values written to its signal register, not every one since it was added.
TEST_F(DriverRequests, ACardKeepsOnlyTheNewestCommandsAndSignals)
{
    Slot &s = add(Model::B);
    const std::size_t sent = card::Card::KeptCommands + 100;
    for (std::size_t i = 0; i < sent; ++i) {
        const std::string command = "MG " + std::to_string(i) + "\r";
        std::vector<std::uint8_t> rest(command.begin(), command.end());
        ASSERT_TRUE(eventually([&] {
            const std::size_t taken = s.write(rest).result().information;
            rest.erase(rest.begin(), rest.begin() + std::ptrdiff_t(taken));
            s.read(512); // the replies make room for the next ones
            return rest.empty();
        })) << i;
        EXPECT_EQ(s.control(IOCTL_SIGNAL_CONTROLLER, {}, 0).status(), STATUS_SUCCESS);
    }
    std::vector<std::string> kept;
    ASSERT_TRUE(eventually([&] {
        kept = s.card->commands();
        return !kept.empty() && kept.back() == "MG " + std::to_string(sent - 1);
    }));
    ASSERT_EQ(kept.size(), card::Card::KeptCommands);
    EXPECT_EQ(kept.front(), "MG " + std::to_string(sent - card::Card::KeptCommands));
    EXPECT_EQ(s.card->signals(), std::vector<std::uint8_t>(card::Card::KeptCommands, 0x80));
}

// A wait whose timer callback was already on its way when the wait completed must not time out the next one:
// a wait without limit keeps waiting, a wait with a time-out runs out at its own time.
TEST_F(DriverRequests, ALateTimerCallbackLeavesTheNextWaitAlone)
{
    for (std::int32_t timeout : {-1, 300}) {
        Slot &s = add(Model::B);
        DeviceContext *c = s.context();
        IoWait next;
        std::chrono::steady_clock::time_point issued;
        {
            IoWait first;
            auto request = s.file->deviceControl(IOCTL_WAIT_STATUS_BYTE, int32Input(1), 1, first.callback());
            WdfObjectAcquireLock(s.node->device());
            ASSERT_TRUE(eventually([&] { return kmdf::Platform::callbacksOwed(c->StatusTimer) == 1; }));
            request->cancel(); // the cancel routine runs here, under the lock this thread holds
            ASSERT_TRUE(first.done());
            EXPECT_EQ(first.status(), STATUS_CANCELLED);
            issued = std::chrono::steady_clock::now();
            s.file->deviceControl(IOCTL_WAIT_STATUS_BYTE, int32Input(timeout), 1, next.callback());
            WdfObjectReleaseLock(s.node->device());
        }
        if (timeout < 0) {
            ASSERT_TRUE(eventually([&] { return kmdf::Platform::timerIdle(c->StatusTimer); }));
            EXPECT_FALSE(next.done()) << "timed out by the callback of the wait before";
            s.card->sendStatus(0x44);
            ASSERT_TRUE(next.wait());
            EXPECT_EQ(next.result().output, std::vector<std::uint8_t>{0x44});
        } else {
            ASSERT_TRUE(next.wait());
            EXPECT_EQ(next.status(), STATUS_IO_TIMEOUT);
            EXPECT_GE(std::chrono::steady_clock::now() - issued, std::chrono::milliseconds(timeout));
        }
        remove(s);
    }
}

// The callback queued for a wait that has ended can stand for the next wait's expiry as well, when that comes
// before the callback got to run (a queued callback is not queued twice): the next wait must still run out. A
// record wait never waits without limit.
TEST_F(DriverRequests, ALateTimerCallbackThatAlsoStandsForTheNextExpiryTimesTheNextWaitOut)
{
    struct Case
    {
        ULONG code;
        std::int32_t timeout;
    } cases[] = {{IOCTL_WAIT_DATA_RECORD, -1}, {IOCTL_WAIT_DATA_RECORD, 0}, {IOCTL_WAIT_STATUS_BYTE, 1}};
    for (const auto &k : cases) {
        Slot &s = add(Model::B);
        DeviceContext *c = s.context();
        const WDFTIMER timer = k.code == IOCTL_WAIT_DATA_RECORD ? c->RecordTimer : c->StatusTimer;
        IoWait next;
        {
            IoWait first;
            auto request = s.file->deviceControl(k.code, int32Input(1), 512, first.callback());
            WdfObjectAcquireLock(s.node->device());
            ASSERT_TRUE(eventually([&] { return kmdf::Platform::callbacksOwed(timer) == 1; }));
            request->cancel();
            ASSERT_TRUE(first.done());
            EXPECT_EQ(first.status(), STATUS_CANCELLED);
            s.file->deviceControl(k.code, int32Input(k.timeout), 512, next.callback());
            EXPECT_TRUE(eventually([&] { return !kmdf::Platform::timerStarted(timer); })) << "ran out";
            EXPECT_EQ(kmdf::Platform::callbacksOwed(timer), 1) << "one callback for both expiries";
            WdfObjectReleaseLock(s.node->device());
        }
        ASSERT_TRUE(next.wait()) << "code " << k.code << " with time-out " << k.timeout << " never ran out";
        EXPECT_EQ(next.status(), STATUS_IO_TIMEOUT);
        remove(s);
    }
}

// The register block of a card whose write count reads as no write FIFO can hold it, as one that has gone
// from the bus or stopped reads; everything else is the card's own.
class ImpossibleWriteCount : public kmdf::PortRange
{
public:
    ImpossibleWriteCount(kmdf::PortRange *card, std::uint16_t count) : card(card), count(count) {}
    std::uint32_t in(std::uint32_t offset, unsigned width) override
    {
        return offset == RegWriteCount && width == 2 ? count : card->in(offset, width);
    }
    void out(std::uint32_t offset, unsigned width, std::uint32_t value) override { card->out(offset, width, value); }

private:
    kmdf::PortRange *card;
    std::uint16_t count;
};

TEST_F(DriverRequests, AWriteCountNoFifoCanHoldLeavesNoRoom)
{
    for (Model model : {Model::B, Model::C, Model::D}) {
        for (std::uint16_t count : {std::uint16_t(512), std::uint16_t(0xFFFF)}) {
            card::Options options;
            options.model = model;
            card::Card card(options);
            card.hold(true);
            kmdf::BusDevice bus = card.busDevice();
            ImpossibleWriteCount ports(bus.resources[1].ports, count);
            bus.resources[1].ports = &ports;
            auto node = kmdf::Platform::addDevice(bus);
            ASSERT_EQ(node->start(), STATUS_SUCCESS);
            std::shared_ptr<kmdf::File> file;
            ASSERT_EQ(kmdf::File::open(node->names().front(), file), STATUS_SUCCESS);
            IoWait w;
            file->write(std::vector<std::uint8_t>(100, 'a'), w.callback());
            ASSERT_TRUE(w.done());
            EXPECT_EQ(w.status(), STATUS_SUCCESS) << card::modelName(model) << " " << count;
            EXPECT_EQ(w.result().information, 0u) << card::modelName(model) << " " << count;
            EXPECT_EQ(card.writeFifoCount(), 0u) << "nothing went to the data port";
            file.reset();
            node->remove();
        }
    }
}

// Many rounds of a wait cancelled just as its timer runs out or its byte arrives: every request completes once.
TEST_F(DriverRequests, EveryWaitCompletesExactlyOnceUnderRaces)
{
    Slot &s = add(Model::B);
    std::mt19937 random(7);
    std::vector<IoWait> waits;
    int timedOut = 0, cancelled = 0, delivered = 0;
    for (int round = 0; round < 400; ++round) {
        const bool record = round % 4 == 3;
        const ULONG code = record ? IOCTL_WAIT_DATA_RECORD : round % 2 ? IOCTL_WAIT_STATUS_BYTE : IOCTL_WAIT_INTERRUPT_BYTE;
        IoWait w;
        auto request = s.file->deviceControl(code, int32Input(1 + int(random() % 2)), 512, w.callback());
        waits.push_back(w);
        const auto delay = std::chrono::microseconds(random() % 1500);
        if (round % 3 == 0)
            std::this_thread::sleep_for(delay), request->cancel();
        else if (round % 3 == 1) {
            std::thread([&s, record] { record ? s.card->sendRecord({1, 2, 3}) : s.card->sendStatus(0x41); }).join();
            std::this_thread::sleep_for(delay);
            request->cancel();
        } else {
            std::this_thread::sleep_for(delay);
        }
        ASSERT_TRUE(w.wait()) << "round " << round;
        if (w.status() == STATUS_IO_TIMEOUT)
            ++timedOut;
        else if (w.status() == STATUS_CANCELLED)
            ++cancelled;
        else
            ++delivered;
        // Drain what the round left queued, so that the next wait has to pend.
        s.control(IOCTL_FLUSH, int32Input(0xF), 0);
    }
    ASSERT_TRUE(eventually([&] { return s.card->idle(); }));
    // Every timer callback still to come has come, so that a late one would show below.
    DeviceContext *c = s.context();
    ASSERT_TRUE(eventually([&] {
        return kmdf::Platform::timerIdle(c->StatusTimer) && kmdf::Platform::timerIdle(c->InterruptTimer) &&
               kmdf::Platform::timerIdle(c->RecordTimer);
    }));
    for (auto &w : waits)
        EXPECT_EQ(w.completions(), 1);
    EXPECT_GT(timedOut, 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(s.context()->PendingStatusRequest, nullptr);
    EXPECT_EQ(s.context()->PendingInterruptRequest, nullptr);
    EXPECT_EQ(s.context()->PendingRecordRequest, nullptr);
}

} // namespace
