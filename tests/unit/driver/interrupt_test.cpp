// The interrupt path: what the interrupt routine does to each card model's registers, the rings between it and
// the deferred routine, and how status bytes and records reach waits and queues.

#include "cardbench.h"

#include <atomic>
#include <thread>

namespace {

using card::Card;
using card::Model;
using namespace drevonix;

using Access = Card::Access;

// One expected register access, compared field by field with an entry of the card's access log.
struct Step
{
    Access::Space space;
    bool write;
    unsigned width;
    std::uint32_t offset;
    int value; // -1: any
};

// One line per access for failure messages, with width in bytes shown as bits; a byte read of 0x41
// at I/O offset 4 prints "io in8 +4 = 65".
std::string describe(const std::vector<Access> &log)
{
    std::string out;
    for (const auto &a : log)
        out += std::string(a.space == Access::Io ? "io" : a.space == Access::Bridge ? "bridge" : "window") +
               (a.write ? " out" : " in") + std::to_string(a.width * 8) + " +" + std::to_string(a.offset) + " = " +
               std::to_string(a.value) + "\n";
    return out;
}

// The size check is an ASSERT, so the loop below never indexes past the log; each mismatched step
// is reported with the whole log.
void expectSteps(const std::vector<Access> &log, const std::vector<Step> &steps, const char *what)
{
    ASSERT_EQ(log.size(), steps.size()) << what << "\n" << describe(log);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto &a = log[i];
        const auto &s = steps[i];
        // A negative expected value skips the value comparison; only a non-negative one is cast
        // and compared.
        EXPECT_TRUE(a.space == s.space && a.write == s.write && a.width == s.width && a.offset == s.offset &&
                    (s.value < 0 || a.value == std::uint32_t(s.value)))
            << what << ": step " << i << "\n" << describe(log);
    }
}

using DriverInterrupt = CardBench;

TEST_F(DriverInterrupt, EachModelTakesItsStatusByteThroughItsOwnRegisters)
{
    const auto io = Access::Io;
    const auto br = Access::Bridge;
    struct Case
    {
        Model model;
        std::vector<std::uint32_t> windows;
        std::uint8_t queued; // what the status queue gets
        // Per model: B and C read I/O offset 4, read the byte at offset 8, then write offset 4; D
        // reads the bridge's 32-bit register at 0x4C, reads offset 1, writes 6 there and reads the
        // byte at offset 1; E reads 0x4C and writes 5 to 0x4D, queuing 0xFF rather than the 0x41
        // sent.
        std::vector<Step> steps;
    } cases[] = {
        {Model::B, {512}, 0x41, {{io, false, 1, 4, -1}, {io, false, 1, 8, 0x41}, {io, true, 1, 4, -1}}},
        {Model::B, {128}, 0x41, {{io, false, 1, 4, -1}, {io, false, 1, 8, 0x41}, {io, true, 1, 4, -1}}},
        {Model::C, {512}, 0x41, {{io, false, 1, 4, -1}, {io, false, 1, 8, 0x41}, {io, true, 1, 4, -1}}},
        {Model::D, {512}, 0x41, {{br, false, 4, 0x4C, -1}, {io, false, 1, 1, -1}, {io, true, 1, 1, 6}, {io, false, 1, 1, 0x41}}},
        {Model::D, {128}, 0x41, {{br, false, 4, 0x4C, -1}, {io, false, 1, 1, -1}, {io, true, 1, 1, 6}, {io, false, 1, 1, 0x41}}},
        {Model::E, {512}, 0xFF, {{br, false, 4, 0x4C, -1}, {br, true, 1, 0x4D, 5}}},
    };
    for (const auto &c : cases) {
        Slot &s = add(c.model, c.windows);
        s.card->recordAccesses(true);
        s.card->sendStatus(0x41);
        // The log is read only once the byte is queued, so it holds this interrupt's whole
        // sequence.
        ASSERT_TRUE(eventually([&] { return s.count(QueueCountStatusBytes) == 1; })) << card::modelName(c.model);
        const auto log = s.card->accesses();
        expectSteps(log, c.steps, card::modelName(c.model));
        if (c.model == Model::B || c.model == Model::C) {
            EXPECT_EQ(log[2].value, log[0].value) << "acknowledged by writing back what was read";
        }
        if (c.model == Model::D && c.windows[0] == 128) {
            // Ticks between the read at step 1 and the write of 6 at step 2; each tick is 100 ns
            // at the fixture's frequency.
            const auto waited = log[2].ticks - log[1].ticks;
            EXPECT_GE(waited, s.context()->HandshakeDelayTicks) << "the busy-wait before the handshake";
        }
        // Timeout 0 with one output byte: the byte already queued completes it at once.
        IoWait w = s.wait(IOCTL_WAIT_INTERRUPT_BYTE, 0, 1);
        EXPECT_EQ(w.result().output, std::vector<std::uint8_t>{c.queued});
        remove(s);
    }
}

TEST_F(DriverInterrupt, AnInterruptThatIsNotTheCardsIsLeftAlone)
{
    for (Model model : {Model::B, Model::C, Model::D, Model::E}) {
        Slot &s = add(model);
        s.card->recordAccesses(true);
        // Called directly with nothing raised: the routine must return false after a single probe
        // read and write nothing.
        EXPECT_FALSE(EvtInterruptIsr(s.interrupt(), 0)) << card::modelName(model);
        const auto log = s.card->accesses();
        ASSERT_EQ(log.size(), 1u) << describe(log);
        EXPECT_EQ(log[0].space, model == Model::B || model == Model::C ? Access::Io : Access::Bridge);
        EXPECT_EQ(log[0].offset, model == Model::B || model == Model::C ? 4u : 0x4Cu);
        remove(s);
    }
}

TEST_F(DriverInterrupt, ModelDWithNoStatusByteRunsTheHandshakeAndQueuesNothing)
{
    Slot &s = add(Model::D);
    s.card->recordAccesses(true);
    // Raises the line with no status byte behind it; the handshake writes 2, 4 and 6 to I/O offset
    // 1.
    s.card->raiseSpurious();
    // Waits for at least seven accesses; expectSteps then requires exactly seven, so an eighth
    // would fail.
    ASSERT_TRUE(eventually([&] { return s.card->accesses().size() >= 7; }));
    const auto io = Access::Io;
    expectSteps(s.card->accesses(),
                {{Access::Bridge, false, 4, 0x4C, -1}, {io, false, 1, 1, -1}, {io, false, 1, 1, -1}, {io, true, 1, 1, 2},
                 {io, true, 1, 1, 4}, {io, true, 1, 1, 6}, {io, false, 1, 1, -1}},
                "spurious");
    EXPECT_EQ(s.count(QueueCountStatusBytes), 0);
    EXPECT_EQ(s.card->interruptLine().unclaimed(), 0u);
}

TEST_F(DriverInterrupt, RingsKeep254AndDropTheRest)
{
    Slot &s = add(Model::C);
    // The deferred routine waits for the device's lock; the interrupt routine does not.
    WdfObjectAcquireLock(s.node->device());
    for (int i = 0; i < 300; ++i)
        s.card->sendStatus(std::uint8_t(i % 100));
    // The outcome is kept and asserted only after the release below, so the lock is freed even
    // when the card never goes idle.
    const bool taken = eventually([&] { return s.card->idle(); });
    WdfObjectReleaseLock(s.node->device());
    ASSERT_TRUE(taken) << "every interrupt claimed and acknowledged";
    EXPECT_EQ(s.card->interruptLine().unclaimed(), 0u);
    // After the release the deferred routine drains the ring: 254 of the 300 bytes are kept, 46
    // dropped.
    ASSERT_TRUE(eventually([&] { return s.count(QueueCountStatusBytes) == 254; }));
    // Values run 0 to 99, none of them status-only, so the interrupt-byte queue keeps 254 as well.
    EXPECT_EQ(s.count(QueueCountInterruptBytes), 254);
    // The oldest come out first.
    IoWait first = s.wait(IOCTL_WAIT_STATUS_BYTE, 0, 1);
    // i = 0 gives 0, so the earliest bytes were kept; had the last 254 been kept, the first out
    // would be 46.
    EXPECT_EQ(first.result().output, std::vector<std::uint8_t>{0});
}

TEST_F(DriverInterrupt, StatusBytesGoToWaitsOrQueuesByKind)
{
    Slot &s = add(Model::B);
    // Timeout -1; both waits are pending before the byte arrives, and one byte 0x05 completes
    // both.
    IoWait status = s.wait(IOCTL_WAIT_STATUS_BYTE, -1, 1);
    IoWait interrupt = s.wait(IOCTL_WAIT_INTERRUPT_BYTE, -1, 1);
    s.card->sendStatus(0x05);
    ASSERT_TRUE(status.wait());
    ASSERT_TRUE(interrupt.wait());
    EXPECT_EQ(status.result().output, std::vector<std::uint8_t>{5});
    EXPECT_EQ(status.result().information, 1u);
    EXPECT_EQ(interrupt.result().output, std::vector<std::uint8_t>{5});
    // Both pending waits took the byte, so nothing was queued.
    EXPECT_EQ(s.count(QueueCountStatusBytes), 0);

    // 0xBB and 0xBA are status bytes only; others go to both queues.
    IoWait onlyStatus = s.wait(IOCTL_WAIT_STATUS_BYTE, -1, 1);
    s.card->sendStatus(MessageInterrupt);
    ASSERT_TRUE(onlyStatus.wait());
    EXPECT_EQ(onlyStatus.result().output, std::vector<std::uint8_t>{MessageInterrupt});
    // ReadInterrupt goes to the status queue only, while 0x41 goes to both: status count 2,
    // interrupt count 1.
    s.card->sendStatus(ReadInterrupt);
    s.card->sendStatus(0x41);
    ASSERT_TRUE(eventually([&] { return s.count(QueueCountStatusBytes) == 2; }));
    EXPECT_EQ(s.count(QueueCountInterruptBytes), 1);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint8_t(seed + i * 7);
    return v;
}

TEST_F(DriverInterrupt, RecordsReachAPendingWaitOrTheQueue)
{
    Slot &s = add(Model::B);
    // A pending wait with a 64-byte output takes 64 bytes of the window.
    IoWait pendingWait = s.wait(IOCTL_WAIT_DATA_RECORD, 5000, 64);
    const auto record = pattern(512, 1);
    s.card->sendRecord(record);
    ASSERT_TRUE(pendingWait.wait());
    EXPECT_EQ(pendingWait.status(), STATUS_SUCCESS);
    EXPECT_EQ(pendingWait.result().output, std::vector<std::uint8_t>(record.begin(), record.begin() + 64));

    // With no wait, 0xBC is a status byte and the record is queued in the same step.
    s.control(IOCTL_FLUSH, int32Input(FlushStatusBytes), 0);
    IoWait status = s.wait(IOCTL_WAIT_STATUS_BYTE, -1, 1);
    const auto next = pattern(512, 9);
    s.card->sendRecord(next);
    ASSERT_TRUE(status.wait());
    IoWait queued = s.wait(IOCTL_WAIT_DATA_RECORD, -1, 1024);
    // Done at once despite timeout -1: the record was already queued, and information gives its
    // full 512 bytes within the 1024-byte output.
    ASSERT_TRUE(queued.done());
    EXPECT_EQ(queued.result().information, 512u);
    EXPECT_EQ(queued.result().output, next);
}

// A wait's output length limits what that wait gets, never how a record is read from the card: after a short
// wait, or one with no output at all, the next records come whole, queued or into a pending wait.
TEST_F(DriverInterrupt, AShortRecordWaitLeavesLaterRecordsWhole)
{
    struct Case
    {
        std::vector<std::uint32_t> windows;
        std::size_t record; // bytes of each record: the window's, or a record-FIFO record's own
    } cases[] = {{{512}, 512}, {{128}, 40}};
    for (const auto &c : cases) {
        Slot &s = add(Model::B, c.windows);
        std::uint8_t seed = 0;
        for (std::size_t output : {64, 16, 0}) { // 64 is more than a record-FIFO record holds here
            const std::string what = std::to_string(c.windows[0]) + "-byte window, " + std::to_string(output) +
                                     "-byte wait";
            IoWait shortWait = s.wait(IOCTL_WAIT_DATA_RECORD, 5000, output);
            const auto first = pattern(c.record, ++seed);
            s.card->sendRecord(first);
            ASSERT_TRUE(shortWait.wait()) << what;
            if (output > 0) {
                // The wait gets the smaller of its output and the record: a 64-byte wait on a
                // 40-byte record gets 40, and on a 512-byte record gets 64.
                const auto n = std::ptrdiff_t(std::min(output, first.size()));
                EXPECT_EQ(shortWait.result().output, std::vector<std::uint8_t>(first.begin(), first.begin() + n))
                    << what;
            } else {
                EXPECT_EQ(shortWait.status(), STATUS_BUFFER_TOO_SMALL) << what;
            }

            const auto queuedRecord = pattern(c.record, ++seed);
            s.card->sendRecord(queuedRecord);
            // A record sent with no wait pending must be queued whole, whatever the previous
            // wait's output length was.
            ASSERT_TRUE(eventually([&] { return s.count(QueueCountRecords) == 1; })) << what;
            IoWait queued = s.wait(IOCTL_WAIT_DATA_RECORD, 0, 512);
            ASSERT_TRUE(queued.done()) << what;
            EXPECT_EQ(queued.result().output, queuedRecord) << what;

            IoWait whole = s.wait(IOCTL_WAIT_DATA_RECORD, 5000, 512);
            const auto pendingRecord = pattern(c.record, ++seed);
            s.card->sendRecord(pendingRecord);
            ASSERT_TRUE(whole.wait()) << what;
            EXPECT_EQ(whole.result().output, pendingRecord) << what;
            // Empties both byte queues the records may have added to, so no bytes from this round
            // carry into the next.
            s.control(IOCTL_FLUSH, int32Input(FlushStatusBytes | FlushInterruptBytes), 0);
        }
        remove(s);
    }
}

// A byte or record that arrives for a wait whose cancellation has begun is queued as if no wait had been
// pending: the cancelled wait completes as cancelled, and the next wait of its kind gets it.
TEST_F(DriverInterrupt, WhatMeetsAWaitBeingCancelledGoesToItsQueue)
{
    struct Case
    {
        const char *what;
        ULONG code;
        std::uint8_t status;
        std::size_t output;
    } cases[] = {
        {"status byte", IOCTL_WAIT_STATUS_BYTE, 0x41, 1},
        {"interrupt byte", IOCTL_WAIT_INTERRUPT_BYTE, 0x42, 1},
        {"record", IOCTL_WAIT_DATA_RECORD, DataRecordInterrupt, 512},
    };
    for (const auto &c : cases) {
        Slot &s = add(Model::B);
        s.card->hold(true);
        DeviceContext *context = s.context();
        const auto record = pattern(512, 5);
        IoWait cancelled;
        // A 60000 timeout, so only the cancellation ends the wait; the returned request is what
        // the canceller thread cancels.
        auto request = s.file->deviceControl(c.code, int32Input(60000), c.output, cancelled.callback());
        // The wait must show as pending in its kind's context field before the cancellation
        // starts.
        const WDFREQUEST handle = c.code == IOCTL_WAIT_STATUS_BYTE      ? context->PendingStatusRequest
                                  : c.code == IOCTL_WAIT_INTERRUPT_BYTE ? context->PendingInterruptRequest
                                                                        : context->PendingRecordRequest;
        ASSERT_NE(handle, nullptr) << c.what;

        // This thread holds the device's lock: the cancellation begins and its routine waits, while the deferred
        // routine, called here, meets the wait.
        WdfObjectAcquireLock(s.node->device());
        std::thread canceller([&] { request->cancel(); });
        // The interrupt is raised only once cancellation has begun, so the deferred routine meets
        // a wait already being cancelled.
        const bool started = eventually([&] { return kmdf::Platform::cancelStarted(handle); });
        if (started) {
            c.code == IOCTL_WAIT_DATA_RECORD ? s.card->sendRecord(record) : s.card->sendStatus(c.status);
            EXPECT_TRUE(eventually([&] {
                // The indexes differ once the interrupt routine has put the byte or record in the
                // ring; atomic_ref because that routine writes the index on another thread.
                return std::atomic_ref<UCHAR>(context->IsrRingWrite).load() != context->IsrRingRead;
            })) << c.what;
            // Runs on this thread, which already holds the device's lock.
            EvtInterruptDpc(s.interrupt(), s.node->device());
        }
        // Released before join whether or not the cancellation started, so the canceller can
        // finish; started is asserted only afterwards.
        WdfObjectReleaseLock(s.node->device());
        canceller.join();
        ASSERT_TRUE(started) << c.what;
        ASSERT_TRUE(cancelled.wait()) << c.what;
        EXPECT_EQ(cancelled.status(), STATUS_CANCELLED) << c.what;
        // Exactly one completion: the deferred routine must not also complete the cancelled wait.
        EXPECT_EQ(cancelled.completions(), 1) << c.what;

        // Timeout 0: the byte or record must already be queued.
        IoWait next = s.wait(c.code, 0, c.output);
        ASSERT_TRUE(next.wait()) << c.what;
        EXPECT_EQ(next.status(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(next.result().output,
                  c.code == IOCTL_WAIT_DATA_RECORD ? record : std::vector<std::uint8_t>{c.status})
            << c.what;
        remove(s);
    }
}

TEST_F(DriverInterrupt, RecordFifoRecordsKeepTheirLength)
{
    Slot &s = add(Model::B, {128});
    // A 128-byte window gives model B this context code, which makes records come through the
    // record FIFO.
    ASSERT_EQ(s.context()->ModelCode, ModelBFlags);
    s.card->sendRecord(pattern(40, 3));
    s.card->sendRecord({});
    ASSERT_TRUE(eventually([&] { return s.count(QueueCountRecords) == 2; }));
    IoWait first = s.wait(IOCTL_WAIT_DATA_RECORD, 0);
    EXPECT_EQ(first.result().output, pattern(40, 3));
    IoWait empty = s.wait(IOCTL_WAIT_DATA_RECORD, 0);
    EXPECT_EQ(empty.status(), STATUS_SUCCESS);
    // The empty record is kept as a record of its own and completes with length 0.
    EXPECT_EQ(empty.result().information, 0u);
}

TEST_F(DriverInterrupt, AFullRecordQueueLeavesTheRecordOnTheCard)
{
    Slot &s = add(Model::C);
    // 254 records fill the record queue.
    for (int i = 0; i < 254; ++i)
        s.card->sendRecord(pattern(512, std::uint8_t(i)));
    ASSERT_TRUE(eventually([&] { return s.count(QueueCountRecords) == 254; }));
    // Empties the status bytes those records brought, so the next record's byte is counted alone.
    EXPECT_EQ(s.control(IOCTL_FLUSH, int32Input(FlushStatusBytes), 0).status(), STATUS_SUCCESS);
    s.card->recordAccesses(true);
    s.card->sendRecord(pattern(512, 99));
    // The 255th record's status byte is queued, yet nothing reads the window and the record count
    // stays at 254.
    ASSERT_TRUE(eventually([&] { return s.count(QueueCountStatusBytes) == 1; }));
    for (const auto &a : s.card->accesses())
        EXPECT_NE(a.space, Access::Window) << "the window was not read";
    EXPECT_EQ(s.count(QueueCountRecords), 254);
}

} // namespace
