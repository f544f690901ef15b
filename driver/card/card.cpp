// The card models' registers, FIFOs, status byte presentation and the controller behind them.

#include "card.h"

#include "../registers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace card {

namespace {
// The read FIFO's capacity: flushOutput moves only as many bytes as fit, and the rest stay in
// output for the controller to retry. With 1000 bytes queued and 50 to say, 24 move now and 26
// wait until the driver reads.
constexpr std::size_t ReadFifoSize = 1024;
// Bytes written to a full write FIFO are dropped and counted in droppedWriteBytes; the status
// register and both handshake registers report full from this count on.
constexpr std::size_t WriteFifoSize = 511;
// queueStatus drops entries beyond this many and counts them in droppedStatusBytes.
constexpr std::size_t StatusQueueLimit = 4096;
// How long a presented record may stay unread before runController presents the next
// record-carrying entry anyway.
constexpr auto RecordPatience = std::chrono::milliseconds(100);
} // namespace

// The value placed in config space as the subsystem ID; it is 0 for a value outside the five
// models.
std::uint16_t subsystemId(Model model)
{
    switch (model) {
    case Model::A: return CardModelA;
    case Model::B: return CardModelB;
    case Model::C: return CardModelC;
    case Model::D: return CardModelD;
    case Model::E: return CardModelE;
    }
    return 0;
}

// Indexed by the model's integer value, so the table's order must match the enum's order.
const char *modelName(Model model)
{
    static const char *names[] = {"A", "B", "C", "D", "E"};
    return names[int(model)];
}

// One class serves both port ranges; the flag picks the bridge registers or the I/O block.
class Card::Ports : public kmdf::PortRange
{
public:
    Ports(Card &c, bool isBridge) : card(c), bridge(isBridge) {}
    std::uint32_t in(std::uint32_t offset, unsigned width) override
    {
        return bridge ? card.bridgeIn(offset, width) : card.ioIn(offset, width);
    }
    void out(std::uint32_t offset, unsigned width, std::uint32_t value) override
    {
        bridge ? card.bridgeOut(offset, width, value) : card.ioOut(offset, width, value);
    }

private:
    Card &card;
    bool bridge;
};

// The window's bytes are handed out directly through backing(); reads that go through read() reach
// windowRead, where a read at offset 0 can acknowledge a record.
class Card::Memory : public kmdf::MemoryRange
{
public:
    Memory(Card &c, std::uint32_t length) : card(c), bytes(length) {}
    std::uint8_t *backing() override { return bytes.data(); }
    void read(std::uint32_t offset, std::uint8_t *to, std::size_t length) override
    {
        card.windowRead(*this, offset, to, length);
    }
    Card &card;
    std::vector<std::uint8_t> bytes;
};

// Config space holds 16-bit fields low byte first: put16(at, 0x1234) stores 0x34 at `at` and 0x12
// at `at + 1`.
Card::Card(const Options &options) : opts(options)
{
    io = std::make_unique<Ports>(*this, false);
    bridge = std::make_unique<Ports>(*this, true);
    for (auto length : opts.windows)
        memory.push_back(std::make_unique<Memory>(*this, length));
    auto put16 = [&](std::uint32_t at, std::uint16_t v) {
        config[at] = std::uint8_t(v);
        config[at + 1] = std::uint8_t(v >> 8);
    };
    put16(0, CardVendorId);
    put16(2, CardDeviceId);
    put16(ConfigSubsystemVendorId, CardSubsystemVendorId);
    put16(ConfigSubsystemId, subsystemId(opts.model));
    // The bridge comes up with local interrupt 1 enabled, as its configuration sets it; the driver switches
    // the PCI side on and off.
    intcsrBits = IntcsrLocal1Enable;
    // The controller thread is started last, once every member it reads is set up.
    controller = std::thread([this] { runController(); });
}

// stopping is set and the condition notified under the lock, so a controller blocked in wait or
// wait_until wakes, sees it and leaves its loop before join returns and the members go.
Card::~Card()
{
    {
        std::lock_guard guard(lock);
        stopping = true;
        changed.notify_all();
    }
    controller.join();
}

// Resources are listed bridge ports, I/O block, each memory window, then the interrupt line;
// config is left null when the options make it unreadable.
kmdf::BusDevice Card::busDevice()
{
    kmdf::BusDevice bus;
    bus.config = opts.configReadable ? this : nullptr;
    bus.answerQueryLater = opts.answerQueryLater;
    bus.missingDescriptor = opts.missingDescriptor;
    bus.resources.push_back({kmdf::BusResource::Port, BridgeRangeLength, bridge.get(), nullptr, nullptr});
    bus.resources.push_back({kmdf::BusResource::Port, IoBlockLength, io.get(), nullptr, nullptr});
    for (auto &m : memory)
        bus.resources.push_back({kmdf::BusResource::Memory, std::uint32_t(m->bytes.size()), nullptr, m.get(), nullptr});
    bus.resources.push_back({kmdf::BusResource::InterruptResource, 0, nullptr, nullptr, &line});
    return bus;
}

// Copies no more than the configured length allows: with configLength 0x40, a read of 8 bytes at
// 0x3C returns 4, and any read at or past 0x40 returns 0.
ULONG Card::read(ULONG offset, void *buffer, ULONG length)
{
    if (offset >= ConfigSpaceSize)
        return 0;
    const ULONG n = std::min({length, ConfigSpaceSize - offset, opts.configLength > offset ? opts.configLength - offset : 0});
    std::memcpy(buffer, config + offset, n);
    return n;
}

// Callers hold the lock; entries are kept only while recording is on, stamped with the performance
// counter.
void Card::log(Access::Space space, bool write, unsigned width, std::uint32_t offset, std::uint32_t value)
{
    if (recording)
        log_.push_back({space, write, width, offset, value, KeQueryPerformanceCounter(nullptr).QuadPart});
}

// The log is emptied both when recording starts and when it stops.
void Card::recordAccesses(bool on)
{
    std::lock_guard guard(lock);
    recording = on;
    log_.clear();
}

// hooked mirrors whether a hook is set, so register accesses can skip the lock entirely when none
// is.
void Card::onRegisterAccess(RegisterHook hook)
{
    std::lock_guard guard(lock);
    registerHook = hook ? std::make_shared<const RegisterHook>(std::move(hook)) : nullptr;
    hooked = registerHook != nullptr;
}

// Runs before the register methods take the lock, and calls the hook after releasing it; the local
// shared_ptr keeps the hook alive even if onRegisterAccess replaces it meanwhile.
void Card::beforeRegisterAccess(std::uint32_t offset, unsigned width, bool write)
{
    if (!hooked.load(std::memory_order_relaxed))
        return;
    std::shared_ptr<const RegisterHook> hook;
    {
        std::lock_guard guard(lock);
        hook = registerHook;
    }
    if (hook)
        (*hook)(offset, width, write);
}

bool Card::fetchArmed() const
{
    std::lock_guard guard(lock);
    return fetchNext;
}

std::vector<Card::Access> Card::accesses() const
{
    std::lock_guard guard(lock);
    return log_;
}

std::size_t Card::readFifoCount() const
{
    std::lock_guard guard(lock);
    return readFifo.size();
}

std::size_t Card::writeFifoCount() const
{
    std::lock_guard guard(lock);
    return writeFifo.size();
}

std::vector<std::uint8_t> Card::writeFifoBytes() const
{
    std::lock_guard guard(lock);
    return {writeFifo.begin(), writeFifo.end()};
}

std::vector<std::uint8_t> Card::signals() const
{
    std::lock_guard guard(lock);
    return {signalWrites.begin(), signalWrites.end()};
}

std::uint64_t Card::droppedWrites() const
{
    std::lock_guard guard(lock);
    return droppedWriteBytes;
}

std::uint64_t Card::droppedStatus() const
{
    std::lock_guard guard(lock);
    return droppedStatusBytes;
}

std::vector<std::string> Card::commands() const
{
    std::lock_guard guard(lock);
    return {received.begin(), received.end()};
}

// The card counts as idle with nothing queued, nothing presented and nothing waiting to go out;
// bytes in the write FIFO count only when the controller is not held. Unread bytes in the read
// FIFO do not matter.
bool Card::idle() const
{
    std::lock_guard guard(lock);
    return statusQueue.empty() && output.empty() && !presented() && (held || writeFifo.empty());
}

// Registers.

std::uint8_t Card::statusRegister() const
{
    // Called with the lock held; each bit is derived afresh from the FIFOs and flags rather than
    // stored.
    std::uint8_t s = 0;
    if (writeFifo.size() >= WriteFifoSize)
        s |= StatusWriteFull;
    if (readFifo.empty())
        s |= StatusReadEmpty;
    if (pending)
        s |= StatusPending;
    if (interruptEnable)
        s |= StatusEnable;
    if (recordFifo.empty())
        s |= StatusRecordEnd;
    return s;
}

std::uint32_t Card::intcsr() const
{
    std::uint32_t v = intcsrBits;
    // For model D the active bit also shows while a status byte waits to be fetched; the other
    // models show only the latched edge.
    const bool active = opts.model == Model::D ? (statusWaiting || edgeLatched) : edgeLatched;
    if (active)
        v |= IntcsrLocal1Active;
    return v;
}

// Recomputes the interrupt level from the current state; every change to pending, interruptEnable,
// statusWaiting, edgeLatched or intcsrBits ends here. Model A never raises the line.
void Card::updateLine()
{
    bool level = false;
    switch (opts.model) {
    case Model::A:
        break;
    case Model::B:
    case Model::C:
        level = pending && interruptEnable;
        break;
    case Model::D:
    case Model::E:
        level = (intcsr() & IntcsrClaim) == IntcsrClaim;
        break;
    }
    line.set(level);
}

// Count registers answer 16-bit reads, the rest 8-bit reads; any other offset, width or model
// combination reads as 0 and is still logged.
std::uint32_t Card::ioIn(std::uint32_t offset, unsigned width)
{
    beforeRegisterAccess(offset, width, false);
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if (width == 2 && offset == RegReadCount) {
        value = std::uint32_t(readFifo.size());
    } else if (width == 2 && offset == RegWriteCount) {
        value = std::uint32_t(writeFifo.size());
    } else if (width == 1 && offset == RegData) {
        // Reading data from an empty FIFO returns 0 and changes nothing.
        if (!readFifo.empty()) {
            value = readFifo.front();
            readFifo.pop_front();
            changed.notify_all(); // room for the controller's output
        }
    } else if (width == 1 && offset == RegHandshake && opts.model == Model::D) {
        // Model D fetches in two steps: ioOut arms fetchNext with HandshakeFetch, and the next
        // handshake read returns the status byte, clears the presentation and shows the next
        // queued entry.
        if (fetchNext) {
            // After the fetch handshake: the waiting status byte (taken), or nothing.
            value = statusWaiting ? statusByte : 0;
            statusWaiting = false;
            edgeLatched = false;
            fetchNext = false;
            presentNext();
        } else {
            // Without an armed fetch, the handshake read reports flags only and takes nothing.
            value = (statusWaiting ? ModelDStatusWaiting : 0) | (readFifo.empty() ? ModelDReadEmpty : 0) |
                    (writeFifo.size() >= WriteFifoSize ? ModelDWriteFull : 0);
        }
    } else if (width == 1 && offset == RegHandshake && opts.model == Model::E) {
        value = (readFifo.empty() ? ModelEReadEmpty : 0) | (writeFifo.size() < WriteFifoSize ? ModelEWriteReady : 0);
    } else if (width == 1 && offset == RegStatus && opts.model != Model::D && opts.model != Model::E) {
        value = statusRegister();
    } else if (width == 1 && offset == RegStatusByte && opts.model != Model::D && opts.model != Model::E) {
        value = statusByte;
    } else if (width == 1 && offset == RegRecordFifo && opts.model == Model::B) {
        // On model B the record is acknowledged by reading its last byte from the record FIFO,
        // which frees the next entry to be presented.
        if (!recordFifo.empty()) {
            value = recordFifo.front();
            recordFifo.pop_front();
            if (recordFifo.empty() && recordOutstanding) {
                recordOutstanding = false;
                presentNext();
            }
        }
    }
    log(Access::Io, false, width, offset, value);
    return value;
}

// The write is logged before the width check, so wider writes appear in the log but change
// nothing.
void Card::ioOut(std::uint32_t offset, unsigned width, std::uint32_t value)
{
    beforeRegisterAccess(offset, width, true);
    std::lock_guard guard(lock);
    log(Access::Io, true, width, offset, value);
    if (width != 1)
        return;
    if (offset == RegData) {
        // With 511 bytes already queued, the byte is lost rather than blocking the writer.
        if (writeFifo.size() < WriteFifoSize) {
            writeFifo.push_back(std::uint8_t(value));
            changed.notify_all();
        } else {
            ++droppedWriteBytes;
        }
    } else if (offset == RegHandshake && opts.model == Model::D) {
        // Any value other than HandshakeFetch disarms a pending fetch.
        fetchNext = value == HandshakeFetch;
    } else if (offset == RegStatus && opts.model != Model::D && opts.model != Model::E) {
        // The enable bit follows each write; a set pending bit acknowledges the presented status
        // byte only if one is pending, then presents the next.
        interruptEnable = (value & StatusEnable) != 0;
        if ((value & StatusPending) && pending) {
            pending = false;
            presentNext();
        }
        updateLine();
    } else if (offset == RegStatusByte && opts.model != Model::D && opts.model != Model::E) {
        // Only the last KeptCommands signal writes are kept.
        signalWrites.push_back(std::uint8_t(value));
        if (signalWrites.size() > KeptCommands)
            signalWrites.pop_front();
    }
}

std::uint32_t Card::bridgeIn(std::uint32_t offset, unsigned width)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    // Only accesses lying wholly inside the 4 INTCSR bytes read it: a 1-byte read at BridgeIntcsr
    // + 1 returns bits 8 to 15.
    if (offset >= BridgeIntcsr && offset + width <= BridgeIntcsr + 4) {
        const std::uint32_t all = intcsr();
        // Width 4 is masked separately because shifting 1u by 32 is undefined.
        value = (all >> (8 * (offset - BridgeIntcsr))) & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
    }
    log(Access::Bridge, false, width, offset, value);
    return value;
}

void Card::bridgeOut(std::uint32_t offset, unsigned width, std::uint32_t value)
{
    std::lock_guard guard(lock);
    log(Access::Bridge, true, width, offset, value);
    if (offset < BridgeIntcsr || offset + width > BridgeIntcsr + 4)
        return;
    // A 1-byte write of 0x05 at BridgeIntcsr + 2 gives shift 16, mask 0xFF0000 and v 0x050000;
    // only writable bits inside the mask change.
    const unsigned shift = 8 * (offset - BridgeIntcsr);
    const std::uint32_t mask = (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) << shift;
    const std::uint32_t v = (value << shift) & mask;
    // Writable: local interrupt 1 enable, PCI interrupt enable, edge select. Bit 10 clears the latched edge.
    constexpr std::uint32_t writable = IntcsrLocal1Enable | IntcsrPciEnable | 0x100;
    intcsrBits = (intcsrBits & ~(mask & writable)) | (v & writable);
    // Bit 10 clears the latched edge only when written as one, and the next status byte may then
    // be presented.
    if ((v & 0x400) && edgeLatched) {
        edgeLatched = false;
        presentNext();
    }
    updateLine();
}

void Card::windowRead(Memory &window, std::uint32_t offset, std::uint8_t *to, std::size_t length)
{
    std::lock_guard guard(lock);
    std::memcpy(to, window.bytes.data() + offset, length);
    log(Access::Window, false, unsigned(length), offset, 0);
    // Reading the window from offset 0 acknowledges an outstanding record on every model but B,
    // which acknowledges through its record FIFO instead.
    if (offset == 0 && length > 0 && recordOutstanding && opts.model != Model::B) {
        recordOutstanding = false;
        presentNext();
    }
}

// Status bytes.

bool Card::presented() const
{
    // Which flag means a status byte is showing differs by model; model A never presents one.
    switch (opts.model) {
    case Model::B:
    case Model::C:
        return pending;
    case Model::D:
        return statusWaiting;
    case Model::E:
        return edgeLatched;
    case Model::A:
        break;
    }
    return false;
}

// Callers hold the lock. A plain 0xBB arriving behind another plain 0xBB at the tail is dropped,
// so a burst of flushes queues one entry.
void Card::queueStatus(Entry entry)
{
    if (entry.status == 0xBB && !entry.hasRecord && !statusQueue.empty() && statusQueue.back().status == 0xBB &&
        !statusQueue.back().hasRecord)
        return; // one "bytes waiting" not yet seen covers the new bytes too
    if (statusQueue.size() >= StatusQueueLimit) {
        ++droppedStatusBytes;
        return;
    }
    statusQueue.push_back(std::move(entry));
    presentNext();
}

// Presents the head of the queue when nothing is showing; every path ends in updateLine so the
// line matches the state.
void Card::presentNext()
{
    if (opts.model == Model::A || presented() || statusQueue.empty())
        return updateLine();
    // A new record would overwrite the windows before the previous one is read, so it waits until
    // the previous is acknowledged or the deadline passes.
    if (recordOutstanding && statusQueue.front().hasRecord &&
        std::chrono::steady_clock::now() < recordDeadline) {
        changed.notify_all(); // the controller comes back when its patience runs out
        return updateLine();
    }
    Entry e = std::move(statusQueue.front());
    statusQueue.pop_front();
    if (e.hasRecord) {
        // Each window receives the record's leading bytes up to its own size: a 300-byte record
        // fills a 256-byte window with its first 256.
        for (auto &m : memory)
            std::copy_n(e.record.begin(), std::min(e.record.size(), m->bytes.size()), m->bytes.begin());
        recordFifo.assign(e.record.begin(), e.record.end());
        recordOutstanding = true;
        recordDeadline = std::chrono::steady_clock::now() + RecordPatience;
    }
    statusByte = e.status;
    switch (opts.model) {
    case Model::B:
    case Model::C:
        pending = true;
        break;
    case Model::D:
        statusWaiting = true;
        break;
    case Model::E:
        edgeLatched = true;
        break;
    case Model::A:
        break;
    }
    updateLine();
}

// Raises the presentation flag without queuing an entry, so statusByte keeps its previous value.
void Card::raiseSpurious()
{
    std::lock_guard guard(lock);
    if (opts.model == Model::B || opts.model == Model::C)
        pending = true;
    else
        edgeLatched = true;
    updateLine();
}

// The controller.

void Card::sendMessage(const std::string &text)
{
    // Each character goes out with its high bit set, then as much as fits enters the read FIFO.
    std::lock_guard guard(lock);
    for (unsigned char c : text)
        output.push_back(std::uint8_t(c | 0x80));
    flushOutput();
}

void Card::sendReply(const std::vector<std::uint8_t> &bytes)
{
    std::lock_guard guard(lock);
    output.insert(output.end(), bytes.begin(), bytes.end());
    flushOutput();
}

// Queued as status 0xBC carrying the record, which presentNext copies to the windows and record
// FIFO.
void Card::sendRecord(const std::vector<std::uint8_t> &record)
{
    std::lock_guard guard(lock);
    queueStatus({0xBC, true, record});
}

void Card::sendStatus(std::uint8_t status)
{
    std::lock_guard guard(lock);
    queueStatus({status, false, {}});
}

// While held, the controller leaves written bytes in the write FIFO; releasing notifies it to
// resume.
void Card::hold(bool on)
{
    std::lock_guard guard(lock);
    held = on;
    changed.notify_all();
}

// Moves what the controller has to say into the read FIFO as far as there is room, and says so.
void Card::flushOutput()
{
    // Called with the lock held; a status entry is queued only when bytes actually moved.
    const std::size_t n = std::min(output.size(), ReadFifoSize - readFifo.size());
    if (n == 0)
        return;
    readFifo.insert(readFifo.end(), output.begin(), output.begin() + std::ptrdiff_t(n));
    output.erase(output.begin(), output.begin() + std::ptrdiff_t(n));
    queueStatus({0xBB, false, {}});
}

// The controller holds the lock except while waiting; each pass does one kind of work and then
// rechecks from the top, in this order: consume written bytes, refill the read FIFO, time out an
// unread record, else sleep until notified.
void Card::runController()
{
    std::unique_lock guard(lock);
    while (!stopping) {
        if (!held && !writeFifo.empty()) {
            while (!writeFifo.empty()) {
                const std::uint8_t b = writeFifo.front();
                writeFifo.pop_front();
                take(b);
            }
            flushOutput();
            continue;
        }
        if (!output.empty() && readFifo.size() < ReadFifoSize) {
            flushOutput();
            continue;
        }
        // This is the case presentNext left waiting: a record entry is queued behind an unread
        // record and nothing is showing. Once the deadline passes the old record is abandoned.
        if (recordOutstanding && !statusQueue.empty() && !presented()) {
            if (std::chrono::steady_clock::now() >= recordDeadline) {
                recordOutstanding = false;
                presentNext();
                continue;
            }
            changed.wait_until(guard, recordDeadline);
            continue;
        }
        changed.wait(guard);
    }
}

// Interprets one written byte: download bodies are collected until their end mark, otherwise bytes
// build a command line that a CR executes.
void Card::take(std::uint8_t byte)
{
    if (download != Download::None) {
        // A program ends at a backslash, an array at CR and backslash; the bytes before are its body, answered with
        // the prompt.
        const bool ends = byte == '\\' && (download == Download::Program || (!body.empty() && body.back() == '\r'));
        if (!ends) {
            if (body.size() < MaxBody)
                body.push_back(char(byte));
            return;
        }
        if (download == Download::Array)
            body.pop_back();
        received.push_back((download == Download::Program ? "<program>" : "<array>") + body);
        if (received.size() > KeptCommands)
            received.pop_front();
        body.clear();
        download = Download::None;
        // A finished download is answered with the prompt alone.
        output.push_back(':');
        return;
    }
    // With echo on, every byte is echoed as it arrives, a CR as CR LF.
    if (echo) {
        if (byte == '\r') {
            output.push_back('\r');
            output.push_back('\n');
        } else {
            output.push_back(byte);
        }
    }
    if (byte == '\n')
        return;
    if (byte != '\r') {
        // Command lines are capped at 4096 characters; further bytes until the CR are dropped.
        if (commandLine.size() < 4096)
            commandLine.push_back(char(byte));
        return;
    }
    const std::string command = commandLine;
    commandLine.clear();
    received.push_back(command);
    if (received.size() > KeptCommands)
        received.pop_front();
    // The download commands are taken silently: what follows is the program or the array's values.
    if (trimmedCommand(command) == "DL") {
        download = Download::Program;
        return;
    }
    if (trimmedCommand(command).rfind("QD", 0) == 0) {
        download = Download::Array;
        return;
    }
    const std::string reply = execute(command);
    output.insert(output.end(), reply.begin(), reply.end());
}

// Trims spaces only, not tabs: "  MG 1 " becomes "MG 1", and an all-space command becomes empty.
std::string Card::trimmedCommand(const std::string &command)
{
    const auto b = command.find_first_not_of(' ');
    const auto e = command.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : command.substr(b, e - b + 1);
}

std::string Card::execute(const std::string &command)
{
    const auto trimmed = &Card::trimmedCommand;
    const std::string c = trimmed(command);
    if (c == "EO0" || c == "EO1") {
        echo = c == "EO1";
        return ":";
    }
    // MG with a quoted argument returns the text, CR LF and the prompt; a number is printed with
    // four decimals, so "MG 1" returns " 1.0000\r\n:". Anything else after MG, or nothing, returns
    // "?".
    if (c.rfind("MG", 0) == 0) {
        const std::string arg = trimmed(c.substr(2));
        if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"')
            return arg.substr(1, arg.size() - 2) + "\r\n:";
        char *end = nullptr;
        const double v = std::strtod(arg.c_str(), &end);
        if (arg.empty() || *end != 0)
            return "?";
        char text[64];
        std::snprintf(text, sizeof(text), " %.4f\r\n:", v);
        return text;
    }
    // UI takes 0 to 255 and queues that value as a status byte: "UI 7" queues 7 and answers ":",
    // while "UI 300" answers "?".
    if (c.rfind("UI", 0) == 0) {
        char *end = nullptr;
        const std::string arg = trimmed(c.substr(2));
        const long v = std::strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end != 0 || v < 0 || v > 255)
            return "?";
        queueStatus({std::uint8_t(v), false, {}});
        return ":";
    }
    return ":"; // every other command is accepted
}

} // namespace card
