/*
 * Loads the driver through DriverEntry on the framework layer before each test, then lets a test
 * add cards whose bus device becomes a device node, start that node and open a file on its first
 * name. Each Slot owns one card with its node and file, and wraps the file's read, write and
 * device-control calls in IoWait objects that collect completions on their own. TearDown drops
 * every open file before removing its node, then unloads the driver and expects every mapping
 * undone.
 */
#pragma once

// Cards on the framework layer with the drevonix driver loaded: a test adds cards, starts them, opens their
// devices and issues requests.

#include "card.h"
#include "driver.h"
#include "iowait.h"
#include "objects.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Packs v into four bytes in host byte order, the input the wait and count controls take; on a
// little-endian host 5000 gives 88 13 00 00.
inline std::vector<std::uint8_t> int32Input(std::int32_t v)
{
    std::vector<std::uint8_t> in(4);
    std::memcpy(in.data(), &v, 4);
    return in;
}

struct Slot
{
    std::unique_ptr<card::Card> card;
    std::shared_ptr<kmdf::DeviceNode> node;
    std::shared_ptr<kmdf::File> file;

    // Reaches the driver's context through the node's device, so node must already be set.
    DeviceContext *context() const { return DeviceGetContext(node->device()); }
    // An empty string when the node has no names, and File::open is then handed that empty name.
    std::string name() const { return node->names().empty() ? std::string() : node->names().front(); }

    // Returns at once; the callback shares the IoWait's state, so the returned copy still sees a
    // completion that comes later.
    IoWait control(ULONG code, std::vector<std::uint8_t> input, std::size_t output)
    {
        IoWait w;
        file->deviceControl(code, std::move(input), output, w.callback());
        return w;
    }
    IoWait wait(ULONG code, std::int32_t timeout, std::size_t output = 512)
    {
        return control(code, int32Input(timeout), output);
    }
    // Expects the count control to complete synchronously. The two output bytes combine
    // little-endian, so {0xFE, 0x00} gives 254; any other output length gives 0xFFFF.
    std::uint16_t count(std::int32_t selector)
    {
        IoWait w = control(drevonix::IOCTL_GET_QUEUE_COUNT, int32Input(selector), 2);
        EXPECT_TRUE(w.done());
        const auto out = w.result().output;
        return out.size() == 2 ? std::uint16_t(out[0] | out[1] << 8) : 0xFFFF;
    }
    IoWait read(std::size_t n)
    {
        IoWait w;
        file->read(n, w.callback());
        return w;
    }
    IoWait write(std::vector<std::uint8_t> bytes)
    {
        IoWait w;
        file->write(std::move(bytes), w.callback());
        return w;
    }
    // The device's first interrupt object, taken from the framework layer's implementation, so
    // tests can pass it straight to the driver's interrupt and deferred routines.
    WDFINTERRUPT interrupt() const
    {
        return kmdf::impl(node->device())->interrupts.front().get();
    }
};

class CardBench : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the driver loads; at 10,000,000 per second one tick is 100 ns, the unit of
        // the driver's tick counts.
        kmdf::Platform::setPerformanceFrequency(10000000);
        ASSERT_EQ(kmdf::Platform::loadDriver(DriverEntry), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Files are released before their node is removed, and all nodes before the driver
        // unloads.
        for (auto &s : slots) {
            s->file.reset();
            s->node->remove();
        }
        slots.clear();
        kmdf::Platform::unloadDriver();
        EXPECT_EQ(kmdf::Platform::mappings(), 0u);
    }

    // Adds a card (the driver's device add runs); started and opened unless asked otherwise.
    Slot &add(const card::Options &options, bool start = true, bool open = true)
    {
        // Each Slot is allocated on its own, so the reference returned stays valid when later adds
        // grow the vector.
        auto s = std::make_unique<Slot>();
        s->card = std::make_unique<card::Card>(options);
        s->node = kmdf::Platform::addDevice(s->card->busDevice());
        // EXPECT rather than ASSERT: on a failed add, start or open the Slot is still stored, so
        // TearDown still cleans it up.
        EXPECT_EQ(s->node->addStatus(), STATUS_SUCCESS);
        if (start) {
            EXPECT_EQ(s->node->start(), STATUS_SUCCESS);
        }
        if (open) {
            EXPECT_EQ(kmdf::File::open(s->name(), s->file), STATUS_SUCCESS);
        }
        slots.push_back(std::move(s));
        return *slots.back();
    }

    // Builds options from a model and its window sizes, one 512-byte window by default; the card
    // is always started and opened.
    Slot &add(card::Model model, std::vector<std::uint32_t> windows = {512})
    {
        card::Options o;
        o.model = model;
        o.windows = std::move(windows);
        return add(o);
    }

    // Leaves the Slot in slots, so references to it stay valid; TearDown goes over it again.
    void remove(Slot &s)
    {
        s.file.reset();
        s.node->remove();
    }

    std::vector<std::unique_ptr<Slot>> slots;
};
