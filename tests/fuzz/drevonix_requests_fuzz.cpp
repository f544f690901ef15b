// Arbitrary device-control requests (code, input and output lengths, contents), reads, writes, cancels and
// interrupt status bytes and records, fed to one card's device: nothing crashes, and every request completes
// exactly once (the framework layer stops the process on a second completion).

#include "card.h"
#include "driver.h"
#include "platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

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

const ULONG codes[] = {drevonix::IOCTL_WAIT_DATA_RECORD, drevonix::IOCTL_SIGNAL_CONTROLLER,
                       drevonix::IOCTL_WAIT_INTERRUPT_BYTE, drevonix::IOCTL_GET_QUEUE_COUNT,
                       drevonix::IOCTL_WAIT_STATUS_BYTE, drevonix::IOCTL_FLUSH, 0x222018, 0x220000};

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
    card::Options options;
    options.model = models[pick];
    options.windows = windows[pick];
    card::Card card(options);
    card.hold(true); // the controller stays quiet unless the input says otherwise
    auto node = kmdf::Platform::addDevice(card.busDevice());
    if (!NT_SUCCESS(node->addStatus()) || !NT_SUCCESS(node->start()))
        std::abort();
    std::shared_ptr<kmdf::File> file;
    if (!NT_SUCCESS(kmdf::File::open(node->names().front(), file)))
        std::abort();

    auto completions = std::make_shared<std::vector<std::atomic<int>>>(256);
    std::vector<std::shared_ptr<kmdf::IoRequest>> requests;
    auto callback = [&](std::size_t index) {
        auto counts = completions;
        return [counts, index](const kmdf::IoResult &) { ++(*counts)[index]; };
    };

    while (in.more() && requests.size() < completions->size()) {
        const std::uint8_t op = in.byte();
        switch (op % 6) {
        case 0:
        case 1: {
            const ULONG code = codes[in.byte() % 8];
            auto input = in.bytes(in.byte() % 9);
            const std::size_t output = in.word() % 1100;
            requests.push_back(file->deviceControl(code, std::move(input), output, callback(requests.size())));
            break;
        }
        case 2:
            card.sendStatus(in.byte());
            break;
        case 3: {
            const std::size_t length = in.word() % 600;
            card.sendRecord(std::vector<std::uint8_t>(length, in.byte()));
            break;
        }
        case 4:
            if (!requests.empty())
                requests[in.byte() % requests.size()]->cancel();
            break;
        case 5:
            if (op & 0x80)
                requests.push_back(file->read(in.word() % 700, callback(requests.size())));
            else
                requests.push_back(file->write(in.bytes(in.byte()), callback(requests.size())));
            break;
        }
    }

    // Whatever still pends is cancelled; then every request must have completed once.
    file->close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto allDone = [&] {
        for (std::size_t i = 0; i < requests.size(); ++i)
            if ((*completions)[i] == 0)
                return false;
        return true;
    };
    while (!allDone()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "a request never completed\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    file.reset();
    node->remove();
    for (std::size_t i = 0; i < requests.size(); ++i)
        if ((*completions)[i] != 1) {
            std::fprintf(stderr, "request %zu completed %d times\n", i, int((*completions)[i]));
            std::abort();
        }
    return 0;
}
