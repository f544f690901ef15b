#pragma once

// Register-level models of the card models, with a controller behind their FIFOs.
//
// A card presents on the bus: the PCI bridge's 128-byte I/O range (interrupt control/status register at 0x4C),
// the controller's 16-byte register block, its memory windows (512 or 128 bytes, or none) and an interrupt
// line; its configuration space carries the model's subsystem ids. The read FIFO holds what the controller
// sends (1024 bytes), the write FIFO what the host writes (at most 511 bytes). The controller takes the
// written bytes as commands ended by CR and answers each with its reply and a prompt (':' accepted, '?'
// refused); it echoes while echo is on (EO1/EO0). "DL" and "QD..." are taken silently: the bytes up to a
// backslash (a program) or CR and backslash (an array) are the download, answered ':'. Every time it puts bytes
// into the read FIFO it raises the status byte 0xBB; a data record comes with 0xBC (the record is loaded into the
// windows and, on CardModelB, the record FIFO when its 0xBC is presented); "UI n" raises the status byte n.
// Unsolicited messages have bit 7 set on every byte.
//
// Status bytes are presented one at a time, the next only after the host took the previous one:
// CardModelB and CardModelC in their status register (acknowledged by writing it back with the pending bit),
// CardModelD through the handshake on its register +1, CardModelE as a latched edge in the bridge (no byte at
// all). A presented record waits to be read (window read or record FIFO emptied) for at most 100 ms before the
// next status byte with a record overwrites it.

#include "platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace card {

enum class Model { A, B, C, D, E };

struct Options
{
    Model model = Model::B;
    std::vector<std::uint32_t> windows = {512}; // memory ranges, in order; any length the bus may present
    bool configReadable = true;                 // false: nothing answers the driver's interface query
    std::uint32_t configLength = 256;           // bytes a configuration read returns
    bool answerQueryLater = false;
    bool missingDescriptor = false;
};

std::uint16_t subsystemId(Model model);
const char *modelName(Model model);

class Card : public kmdf::ConfigSpace
{
public:
    explicit Card(const Options &options);
    ~Card() override;
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    Model model() const { return opts.model; }
    const Options &options() const { return opts; }
    kmdf::BusDevice busDevice();
    kmdf::InterruptLine &interruptLine() { return line; }

    // The controller's side.
    void sendMessage(const std::string &text);       // unsolicited: bit 7 set on every byte, then 0xBB
    void sendReply(const std::vector<std::uint8_t> &bytes); // raw bytes into the read FIFO, then 0xBB
    void sendRecord(const std::vector<std::uint8_t> &record);
    void sendStatus(std::uint8_t status);
    // A status line raised with no status byte behind it (CardModelD and CardModelE: the bridge's local
    // interrupt active; CardModelB and CardModelC: pending with the last byte again).
    void raiseSpurious();
    // While held, the controller takes nothing from the write FIFO.
    void hold(bool on);
    // How many of the newest commands and signal register values a card keeps for commands() and signals(): a
    // card of a host that runs for long keeps no more.
    static constexpr std::size_t KeptCommands = 4096;
    std::vector<std::string> commands() const; // the commands the controller got, in order (the newest ones)
    bool idle() const;                           // nothing left to present or to send

    // What the host side did.
    struct Access
    {
        enum Space { Io, Bridge, Window } space;
        bool write;
        unsigned width;
        std::uint32_t offset;
        std::uint32_t value;
        std::int64_t ticks; // performance counter at the access
    };
    void recordAccesses(bool on);
    // Called on the accessing thread before each access to the register block is served, outside the card's
    // lock, so that it may call into the card (raise a status byte, look at the registers): lets a test act at
    // the very moment the host touches a register. An empty hook removes it.
    using RegisterHook = std::function<void(std::uint32_t offset, unsigned width, bool write)>;
    void onRegisterAccess(RegisterHook hook);
    bool fetchArmed() const; // CardModelD: the fetch handshake is written, its read has not come yet
    std::vector<Access> accesses() const;
    std::size_t readFifoCount() const;
    std::size_t writeFifoCount() const;
    std::vector<std::uint8_t> writeFifoBytes() const; // written, not taken by the controller yet (oldest first)
    std::vector<std::uint8_t> signals() const; // values written to the signal register (the newest ones)
    std::uint64_t droppedWrites() const;       // bytes written into a full write FIFO
    std::uint64_t droppedStatus() const;       // status bytes the controller could not queue

    // kmdf::ConfigSpace
    ULONG read(ULONG offset, void *buffer, ULONG length) override;

private:
    class Ports;
    class Memory;
    struct Entry
    {
        std::uint8_t status;
        bool hasRecord;
        std::vector<std::uint8_t> record;
    };

    std::uint32_t ioIn(std::uint32_t offset, unsigned width);
    void ioOut(std::uint32_t offset, unsigned width, std::uint32_t value);
    std::uint32_t bridgeIn(std::uint32_t offset, unsigned width);
    void bridgeOut(std::uint32_t offset, unsigned width, std::uint32_t value);
    void windowRead(Memory &window, std::uint32_t offset, std::uint8_t *to, std::size_t length);
    void log(Access::Space space, bool write, unsigned width, std::uint32_t offset, std::uint32_t value);
    void beforeRegisterAccess(std::uint32_t offset, unsigned width, bool write);

    // Under lock.
    void queueStatus(Entry entry);
    void presentNext();
    bool presented() const;
    void updateLine();
    std::uint32_t intcsr() const;
    std::uint8_t statusRegister() const;
    void flushOutput();
    void runController();
    void take(std::uint8_t byte);
    std::string execute(const std::string &command);
    static std::string trimmedCommand(const std::string &command);

    Options opts;
    kmdf::InterruptLine line;
    std::unique_ptr<Ports> io;
    std::unique_ptr<Ports> bridge;
    std::vector<std::unique_ptr<Memory>> memory;
    std::uint8_t config[256] = {};

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::uint8_t> readFifo;
    std::deque<std::uint8_t> writeFifo;
    std::deque<std::uint8_t> recordFifo;
    std::vector<std::uint8_t> output; // controller output waiting for room in the read FIFO
    std::deque<Entry> statusQueue;
    bool held = false;
    bool stopping = false;
    bool echo = false;
    std::string commandLine;
    // A program ("DL") or an array ("QD...") download under way: its body, kept as one received entry.
    enum class Download { None, Program, Array };
    Download download = Download::None;
    std::string body;
    static constexpr std::size_t MaxBody = 65536;
    std::deque<std::string> received; // the newest KeptCommands

    // Registers.
    std::uint8_t statusByte = 0;
    bool pending = false;          // CardModelB/C: status byte presented
    bool interruptEnable = false;  // CardModelB/C: bit 6 of RegStatus
    bool statusWaiting = false;    // CardModelD: status byte presented
    bool fetchNext = false;        // CardModelD: the next read of +1 returns the status byte
    bool edgeLatched = false;      // CardModelE, and CardModelD's spurious local interrupt
    std::uint32_t intcsrBits = 0;  // stored bits of the bridge register
    bool recordOutstanding = false;
    std::chrono::steady_clock::time_point recordDeadline;

    std::atomic<bool> hooked{false};
    std::shared_ptr<const RegisterHook> registerHook;

    bool recording = false;
    std::vector<Access> log_;
    std::deque<std::uint8_t> signalWrites; // the newest KeptCommands
    std::uint64_t droppedWriteBytes = 0;
    std::uint64_t droppedStatusBytes = 0;

    std::thread controller;
};

} // namespace card
