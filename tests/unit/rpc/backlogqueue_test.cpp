// The queue that a stream's unsent messages wait in: records of any length, across the ends of its blocks, come out
// whole and in order, whatever is appended, taken and dropped in between, and the blocks go back once their records
// have gone. Its memory is mapped by the queue itself, where the sanitizer sees no overrun: the records are checked
// byte for byte against a plain model.
#include "streamoutbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether the blocks of all queues have come back to what they held `before` and `held` more blocks: the queues
// keep up to 32 blocks of 64 KB for reuse, and return the others in a thread of their own; waits a few seconds at
// most for them to go.
bool blocksGoneBack(std::size_t before, std::size_t held = 0)
{
    constexpr std::size_t Kept = std::size_t(32) << 16;
    for (int i = 0; i < 500; ++i) {
        if (BacklogQueue::mappedBytes() <= before + Kept + (held << 16))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Model
{
    BacklogQueue queue;
    std::deque<std::string> expected;
    std::uint64_t made = 0;

    void append(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = char((made * 131 + i * 7) & 0xff);
        std::uint8_t *to = queue.append(size, size + 1000, std::int64_t(made));
        std::memcpy(to, bytes.data(), size);
        queue.commit();
        expected.push_back(std::move(bytes));
        ++made;
    }

    // Takes the front record, checking it against the model.
    void take()
    {
        ASSERT_FALSE(queue.empty());
        const std::string &want = expected.front();
        ASSERT_EQ(queue.frontSize(), want.size());
        EXPECT_EQ(queue.frontCost(), want.size() + 1000);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(queue.frontBytes()), queue.frontSize()), want);
        queue.doneReading();
        queue.popFront();
        expected.pop_front();
        EXPECT_EQ(queue.size(), expected.size());
    }
};

// A record's header is 24 bytes and a block's 16: these fill a block's first record to its last byte, go one byte
// past it, and span several blocks.
constexpr std::size_t Block = 64 << 10;
constexpr std::size_t Fills = Block - 16 - 24;

struct Lengths
{
    const char *name;
    std::vector<std::size_t> sizes;
};

class Records : public testing::TestWithParam<Lengths>
{
};

TEST_P(Records, ComeOutWholeAndInOrder)
{
    const std::size_t before = BacklogQueue::mappedBytes();
    {
        Model model;
        // All appended, then all taken; then appended and taken in turns, the queue never empty.
        for (std::size_t size : GetParam().sizes)
            model.append(size);
        EXPECT_EQ(model.queue.size(), GetParam().sizes.size());
        while (!model.expected.empty())
            model.take();
        EXPECT_TRUE(model.queue.empty());
        model.append(1);
        for (std::size_t size : GetParam().sizes) {
            model.append(size);
            model.take();
        }
        model.take();
    }
    EXPECT_TRUE(blocksGoneBack(before)) << BacklogQueue::mappedBytes() - before;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Records,
    testing::Values(Lengths{"Empty", {0, 0, 0}}, Lengths{"Short", {1, 7, 8, 9, 100, 1000}},
                    Lengths{"FillingABlock", {Fills, 0, Fills, Fills - 7, 5}},
                    Lengths{"OneBytePastABlock", {Fills + 1, Fills + 1, 3, Fills + 1}},
                    Lengths{"ManyBlocks", {5 * Block + 123, 1, 3 * Block, 2 * Block - 40}},
                    Lengths{"HeadersAtBlockEnds", std::vector<std::size_t>(200, 8192 - 24 - 5)}),
    [](const testing::TestParamInfo<Lengths> &info) { return info.param.name; });

// Lengths at random, appended and taken in random turns, and now and then all but the front dropped (a stream
// that is cut while its front message is being written) or all of them (a stream that ends).
TEST(BacklogQueue, RandomTurnsKeepEveryRecordWhole)
{
    const std::size_t before = BacklogQueue::mappedBytes();
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> turn(0, 99);
        std::uniform_int_distribution<std::size_t> shortLength(0, 3000);
        std::uniform_int_distribution<std::size_t> longLength(0, 3 * Block);
        Model model;
        for (int i = 0; i < 20000; ++i) {
            const int what = turn(random);
            if (what < 50)
                model.append(what < 2 ? longLength(random) : shortLength(random));
            else if (what < 98) {
                if (!model.expected.empty())
                    model.take();
            } else if (what == 98 && !model.expected.empty()) {
                model.queue.dropFrom(1);
                model.expected.resize(1);
                EXPECT_EQ(model.queue.size(), 1u);
            } else {
                model.queue.dropFrom(0);
                model.expected.clear();
                EXPECT_TRUE(model.queue.empty());
            }
            if (testing::Test::HasFailure())
                FAIL() << "at turn " << i;
        }
        while (!model.expected.empty())
            model.take();
    }
    EXPECT_TRUE(blocksGoneBack(before)) << BacklogQueue::mappedBytes() - before;
}

// A long backlog that is dropped goes back to the system in whole blocks, without any sweep of the heap.
TEST(BacklogQueue, ADroppedBacklogGoesBackToTheSystem)
{
    const std::size_t before = BacklogQueue::mappedBytes();
    Model model;
    for (int i = 0; i < 20000; ++i)
        model.append(8000);
    // (Blocks kept for reuse before were counted before.)
    EXPECT_GE(BacklogQueue::mappedBytes() + (std::size_t(32) << 16), before + 20000 * 8000);
    // At most 56 bytes besides each message's own, and one block's end.
    EXPECT_LE(BacklogQueue::mappedBytes(), before + 20000 * (8000 + 56) + Block);
    model.queue.dropFrom(1);
    model.expected.resize(1);
    // The front record's block stays.
    EXPECT_TRUE(blocksGoneBack(before, 1)) << BacklogQueue::mappedBytes() - before;
    model.take();
}

} // namespace
