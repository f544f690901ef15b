// Arbitrary device-control requests (code, input and output lengths, contents), reads, writes, cancels and
// the card's status bytes, records and replies, fed to one card's device. Checked:
// - every request completes exactly once (the framework layer also stops the process on a second completion),
//   with a status its kind may give, in the shape of that status (information, output);
// - a request that never waits (everything but a pending byte or record wait) has completed when its call
//   returns; a wait ends cancelled later only when its cancellation was asked for, and times out no earlier
//   than its time-out; a byte wait with t < 0 never times out;
// - after every step each queue's count stays within its limit, and falls only through a request that takes
//   from that queue (a wait of its kind, a flush, a read for the read FIFO).

#include "card.h"
#include "driver.h"
#include "fuzzcheck.h"
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace drevonix;
using Clock = std::chrono::steady_clock;

struct Input
{
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return std::uint16_t(byte() | byte() << 8); }
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        std::vector<std::uint8_t> v;
        while (n-- > 0 && more())
            v.push_back(byte());
        return v;
    }
};

const ULONG codes[] = {IOCTL_WAIT_DATA_RECORD, IOCTL_SIGNAL_CONTROLLER, IOCTL_WAIT_INTERRUPT_BYTE,
                       IOCTL_GET_QUEUE_COUNT,  IOCTL_WAIT_STATUS_BYTE,  IOCTL_FLUSH,
                       0x222018,               0x220000};

// One request as issued, and what came back.
struct Request
{
    enum Kind { Read, Write, Control } kind = Control;
    ULONG code = 0;
    std::size_t inputLength = 0;
    std::size_t outputLength = 0;
    std::int32_t timeout = 0; // of a wait with a 4-byte input
    std::int32_t selector = 0;
    Clock::time_point issued;
    bool doneOnReturn = false;
    bool cancelAsked = false;

    // Set by the completion, in whatever thread it runs.
    int completions = 0;
    kmdf::IoResult result;
    Clock::time_point completed;
};

struct Log
{
    std::mutex lock;
    std::vector<Request> requests;
};

bool takesInput(ULONG code)
{
    return code == IOCTL_WAIT_DATA_RECORD || code == IOCTL_WAIT_INTERRUPT_BYTE || code == IOCTL_GET_QUEUE_COUNT ||
           code == IOCTL_WAIT_STATUS_BYTE || code == IOCTL_FLUSH;
}

bool isWait(ULONG code)
{
    return code == IOCTL_WAIT_DATA_RECORD || code == IOCTL_WAIT_INTERRUPT_BYTE || code == IOCTL_WAIT_STATUS_BYTE;
}

bool hasRecords(card::Model m)
{
    return m == card::Model::B || m == card::Model::C;
}

// The most GET_QUEUE_COUNT may report for a selector on this card.
std::uint16_t countLimit(std::int32_t selector, bool countModel)
{
    switch (selector) {
    case QueueCountReadFifo: return countModel ? 1024 : 1; // the card's read FIFO, or a flag
    case QueueCountRecords:
    case QueueCountInterruptBytes:
    case QueueCountStatusBytes: return std::uint16_t(QueueCapacity);
    default: return 0;
    }
}

// The status and shape of one completed request, as the device's interface allows them.
void checkCompletion(const Request &r, card::Model model, bool countModel, bool closed)
{
    const kmdf::IoResult &out = r.result;
    const NTSTATUS s = out.status;
    FUZZ_CHECK(r.completions == 1);
    // A write brings nothing back; the others their information's worth unless they failed.
    FUZZ_CHECK(out.output.size() == (NT_ERROR(s) || r.kind == Request::Write ? 0 : out.information));
    if (NT_ERROR(s))
        FUZZ_CHECK(out.information == 0);

    if (r.kind == Request::Read) {
        FUZZ_CHECK(s == STATUS_SUCCESS && out.information <= r.outputLength);
        FUZZ_CHECK(r.doneOnReturn);
        return;
    }
    if (r.kind == Request::Write) {
        FUZZ_CHECK(s == STATUS_SUCCESS && out.information <= std::min(r.inputLength, WriteFifoSize));
        FUZZ_CHECK(r.doneOnReturn);
        return;
    }
    if (!isWait(r.code) || r.inputLength < 4 || (r.code == IOCTL_WAIT_DATA_RECORD && !hasRecords(model)) ||
        (isWait(r.code) && r.code != IOCTL_WAIT_DATA_RECORD && r.timeout == 0))
        FUZZ_CHECK(r.doneOnReturn);

    if (takesInput(r.code) && r.inputLength < 4) {
        FUZZ_CHECK(s == STATUS_BUFFER_TOO_SMALL);
        return;
    }
    switch (r.code) {
    case IOCTL_SIGNAL_CONTROLLER:
        FUZZ_CHECK(s == (hasRecords(model) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL));
        FUZZ_CHECK(out.information == 0);
        return;
    case IOCTL_FLUSH:
        FUZZ_CHECK(s == STATUS_SUCCESS && out.information == 0);
        return;
    case IOCTL_GET_QUEUE_COUNT:
        if (r.outputLength < 2) {
            FUZZ_CHECK(s == STATUS_BUFFER_TOO_SMALL);
            return;
        }
        FUZZ_CHECK(s == STATUS_SUCCESS && out.information == 2);
        FUZZ_CHECK((out.output[0] | out.output[1] << 8) <= countLimit(r.selector, countModel));
        return;
    case IOCTL_WAIT_DATA_RECORD:
    case IOCTL_WAIT_INTERRUPT_BYTE:
    case IOCTL_WAIT_STATUS_BYTE:
        break;
    default:
        FUZZ_CHECK(s == STATUS_INVALID_DEVICE_REQUEST);
        return;
    }

    // The waits.
    const bool record = r.code == IOCTL_WAIT_DATA_RECORD;
    if (record && !hasRecords(model)) {
        FUZZ_CHECK(s == STATUS_UNSUCCESSFUL);
        return;
    }
    FUZZ_CHECK(s == STATUS_SUCCESS || s == STATUS_BUFFER_TOO_SMALL || s == STATUS_IO_TIMEOUT || s == STATUS_CANCELLED);
    if (s == STATUS_SUCCESS && record)
        FUZZ_CHECK(out.information <= std::min(r.outputLength, RecordSize));
    if (s == STATUS_SUCCESS && !record) {
        FUZZ_CHECK(out.information == 1);
        // 0xBA, 0xBB and 0xBC are status bytes only.
        if (r.code == IOCTL_WAIT_INTERRUPT_BYTE)
            FUZZ_CHECK(out.output[0] != ReadInterrupt && out.output[0] != MessageInterrupt &&
                       out.output[0] != DataRecordInterrupt);
    }
    if (s == STATUS_BUFFER_TOO_SMALL)
        FUZZ_CHECK(r.outputLength == 0);
    if (s == STATUS_IO_TIMEOUT) {
        FUZZ_CHECK(record || r.timeout >= 0);
        if (r.timeout > 0)
            FUZZ_CHECK(r.completed - r.issued + std::chrono::microseconds(1) >= std::chrono::milliseconds(r.timeout));
    }
    // At once: a wait of the kind was pending. Later: its cancellation, asked for or by the close.
    if (s == STATUS_CANCELLED)
        FUZZ_CHECK(r.doneOnReturn || r.cancelAsked || closed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!NT_SUCCESS(kmdf::Platform::loadDriver(DriverEntry)))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    static const std::vector<std::uint32_t> windows[] = {{512}, {128}, {}, {512}, {128}};
    static const card::Model models[] = {card::Model::B, card::Model::B, card::Model::C, card::Model::D, card::Model::E};
    const unsigned pick = in.byte() % 5;
    const card::Model model = models[pick];
    const bool countModel = pick == 0 || pick == 2 || pick == 3; // the others report a flag for the read FIFO
    card::Options options;
    options.model = model;
    options.windows = windows[pick];
    card::Card card(options);
    card.hold(true); // the controller takes no commands: the read FIFO holds only what the input sends
    auto node = kmdf::Platform::addDevice(card.busDevice());
    if (!NT_SUCCESS(node->addStatus()) || !NT_SUCCESS(node->start()))
        std::abort();
    std::shared_ptr<kmdf::File> file;
    if (!NT_SUCCESS(kmdf::File::open(node->names().front(), file)))
        std::abort();

    constexpr std::size_t MaxRequests = 256;
    auto log = std::make_shared<Log>();
    log->requests.reserve(MaxRequests);
    std::vector<std::shared_ptr<kmdf::IoRequest>> handles;
    auto issue = [&](Request r, auto submit) {
        r.issued = Clock::now();
        std::size_t index;
        {
            std::lock_guard guard(log->lock);
            index = log->requests.size();
            log->requests.push_back(r);
        }
        handles.push_back(submit([log, index](const kmdf::IoResult &result) {
            std::lock_guard guard(log->lock);
            Request &done = log->requests[index];
            done.completed = Clock::now();
            done.result = result;
            ++done.completions;
        }));
        std::lock_guard guard(log->lock);
        log->requests[index].doneOnReturn = log->requests[index].completions > 0;
    };

    // The queues' counts as the device reports them (selectors 0 to 3).
    auto counts = [&] {
        std::vector<int> n;
        for (std::int32_t selector = QueueCountReadFifo; selector <= QueueCountStatusBytes; ++selector) {
            std::vector<std::uint8_t> input(4);
            std::memcpy(input.data(), &selector, 4);
            kmdf::IoResult result;
            file->deviceControl(IOCTL_GET_QUEUE_COUNT, input, 2, [&](const kmdf::IoResult &r) { result = r; });
            FUZZ_CHECK(result.status == STATUS_SUCCESS && result.output.size() == 2);
            const int count = result.output[0] | result.output[1] << 8;
            FUZZ_CHECK(count <= countLimit(selector, countModel));
            n.push_back(count);
        }
        return n;
    };
    std::vector<int> before = counts();

    while (in.more() && handles.size() < MaxRequests) {
        const std::uint8_t op = in.byte();
        bool takes[4] = {}; // which queues this step may take from, by selector
        switch (op % 6) {
        case 0:
        case 1: {
            Request r;
            r.code = codes[in.byte() % 8];
            auto input = in.bytes(in.byte() % 9);
            r.inputLength = input.size();
            r.outputLength = in.word() % 1100;
            if (input.size() >= 4) {
                std::memcpy(&r.timeout, input.data(), 4);
                r.selector = r.timeout;
            }
            takes[QueueCountRecords] = r.code == IOCTL_WAIT_DATA_RECORD;
            takes[QueueCountInterruptBytes] = r.code == IOCTL_WAIT_INTERRUPT_BYTE;
            takes[QueueCountStatusBytes] = r.code == IOCTL_WAIT_STATUS_BYTE;
            if (r.code == IOCTL_FLUSH)
                takes[0] = takes[1] = takes[2] = takes[3] = true;
            issue(r, [&](kmdf::IoCallback done) {
                return file->deviceControl(r.code, std::move(input), r.outputLength, std::move(done));
            });
            break;
        }
        case 2: {
            // A burst fills the queues up to their limit.
            const std::uint8_t status = in.byte();
            for (int i = 0, n = op & 0x80 ? 64 : 1; i < n; ++i)
                card.sendStatus(status);
            break;
        }
        case 3:
            if (op & 0x80) {
                card.sendReply(in.bytes(in.byte() % 64));
            } else {
                const std::size_t length = in.word() % 600;
                card.sendRecord(std::vector<std::uint8_t>(length, in.byte()));
            }
            break;
        case 4:
            if (!handles.empty()) {
                const std::size_t index = in.byte() % handles.size();
                {
                    std::lock_guard guard(log->lock);
                    log->requests[index].cancelAsked = true;
                }
                handles[index]->cancel();
            }
            break;
        case 5: {
            Request r;
            if (op & 0x80) {
                r.kind = Request::Read;
                r.outputLength = in.word() % 700;
                takes[QueueCountReadFifo] = true;
                issue(r, [&](kmdf::IoCallback done) { return file->read(r.outputLength, std::move(done)); });
            } else {
                r.kind = Request::Write;
                auto bytes = in.bytes(in.byte());
                r.inputLength = bytes.size();
                issue(r, [&](kmdf::IoCallback done) { return file->write(std::move(bytes), std::move(done)); });
            }
            break;
        }
        }
        const std::vector<int> after = counts();
        for (int q = 0; q < 4; ++q)
            if (!takes[q])
                FUZZ_CHECK(after[q] >= before[q]);
        before = after;
    }

    // Once the card has handed over everything the input sent, the counts again: a queue that overflowed
    // late shows here.
    const auto settled = Clock::now() + std::chrono::seconds(1);
    while (!card.idle() && Clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    const std::vector<int> last = counts();
    for (int q = 0; q < 4; ++q)
        FUZZ_CHECK(last[q] >= before[q]);

    // What completed so far, before the close cancels whatever still pends.
    {
        std::lock_guard guard(log->lock);
        for (const Request &r : log->requests)
            if (r.completions > 0)
                checkCompletion(r, model, countModel, false);
    }
    file->close();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto allDone = [&] {
        std::lock_guard guard(log->lock);
        for (const Request &r : log->requests)
            if (r.completions == 0)
                return false;
        return true;
    };
    while (!allDone()) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "a request never completed\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    file.reset();
    node->remove();
    std::lock_guard guard(log->lock);
    for (const Request &r : log->requests)
        checkCompletion(r, model, countModel, true);
    return 0;
}
