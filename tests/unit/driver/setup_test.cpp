// Device add and hardware preparation: names, card model selection, the handshake delay, failed starts.

#include "cardbench.h"

namespace {

using card::Model;
using namespace drevonix;

using DriverSetup = CardBench;

// Numbers go by the lowest one not in use: removing DREVONIX1 frees 1, so the third card takes
// DREVONIX1 again while the second keeps DREVONIX2.
TEST_F(DriverSetup, NamesTakeTheSmallestFreeNumber)
{
    Slot &first = add(Model::B);
    Slot &second = add(Model::C);
    EXPECT_EQ(first.name(), "DREVONIX1");
    EXPECT_EQ(second.name(), "DREVONIX2");
    remove(first);
    Slot &third = add(Model::D);
    EXPECT_EQ(third.name(), "DREVONIX1");
    std::shared_ptr<kmdf::File> other;
    EXPECT_EQ(kmdf::File::open("DREVONIX2", other), STATUS_ACCESS_DENIED); // exclusive: open already
}

// Each case adds a card, then starts its node explicitly so the start status can be checked. For
// Model::B only a single window of 512 yields ModelB; every other layout, no window included,
// yields ModelBFlags, and a lone 256 window fails with STATUS_REVISION_MISMATCH. Model::A is
// refused, yet ModelCode still carries CardModelA.
TEST_F(DriverSetup, ModelCodeFollowsIdsAndMemoryRanges)
{
    struct Case
    {
        Model model;
        std::vector<std::uint32_t> windows;
        NTSTATUS start;
        ULONG modelCode;
    } cases[] = {
        {Model::B, {512}, STATUS_SUCCESS, ModelB},
        {Model::B, {128}, STATUS_SUCCESS, ModelBFlags},
        {Model::B, {}, STATUS_SUCCESS, ModelBFlags},
        {Model::B, {512, 128}, STATUS_SUCCESS, ModelBFlags},
        {Model::B, {128, 512}, STATUS_SUCCESS, ModelBFlags},
        {Model::C, {512}, STATUS_SUCCESS, ModelC},
        {Model::C, {}, STATUS_SUCCESS, ModelC},
        {Model::C, {128}, STATUS_SUCCESS, CardModelC | FlagRegisterVariant},
        {Model::D, {512}, STATUS_SUCCESS, ModelD},
        {Model::D, {128}, STATUS_SUCCESS, ModelDFlags},
        {Model::E, {512}, STATUS_SUCCESS, ModelEFlags},
        {Model::A, {512}, STATUS_NOT_SUPPORTED, CardModelA},
        {Model::B, {256}, STATUS_REVISION_MISMATCH, CardModelB},
    };
    for (const auto &c : cases) {
        card::Options o;
        o.model = c.model;
        o.windows = c.windows;
        Slot &s = add(o, false, false);
        EXPECT_EQ(s.node->start(), c.start) << card::modelName(c.model) << " with " << c.windows.size() << " ranges";
        EXPECT_EQ(s.context()->ModelCode, c.modelCode) << card::modelName(c.model);
        // The subsystem vendor ID is expected in every case, failed starts included.
        EXPECT_EQ(s.context()->SubsystemVendorId, CardSubsystemVendorId);
        if (!NT_SUCCESS(c.start)) {
            EXPECT_EQ(s.context()->RecordWindow, nullptr) << "a failed start gives its mapping back";
        }
        remove(s);
    }
    // Checked once after the loop: every case, failed or not, must have released its mapping by
    // the time it was removed.
    EXPECT_EQ(kmdf::Platform::mappings(), 0u);
}

// An unreadable configuration space or a 64-byte read yields no subsystem ID, so it stays 0 and
// both cards fail reads and writes with STATUS_UNSUCCESSFUL. A query answered later still fills
// the ID in, and a missing descriptor fails the start itself.
TEST_F(DriverSetup, UnreadableIdsLeaveACardThatServesNothing)
{
    card::Options unanswered, shortRead, later, missing;
    unanswered.configReadable = false;
    shortRead.configLength = 64;
    later.answerQueryLater = true;
    missing.missingDescriptor = true;
    // Only the two unreadable cards are Model::C; `later` keeps the default model, whose expected
    // ID is CardModelB.
    for (auto *o : {&unanswered, &shortRead})
        o->model = Model::C;
    Slot &a = add(unanswered);
    Slot &b = add(shortRead);
    Slot &c = add(later);
    EXPECT_EQ(a.context()->SubsystemId, 0);
    EXPECT_EQ(b.context()->SubsystemId, 0);
    EXPECT_EQ(c.context()->SubsystemId, CardModelB);
    EXPECT_EQ(a.read(16).status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.write({1, 2}).status(), STATUS_UNSUCCESSFUL);
    Slot &d = add(missing, false, false);
    EXPECT_EQ(d.node->start(), STATUS_DEVICE_CONFIGURATION_ERROR);
}

// The expected ticks are frequency × 122 / 1,000,000 with the fraction dropped: 3,579,545 Hz gives
// 436.7, hence 436, and 10 MHz gives exactly 1220. The frequency is set before each card is added.
TEST_F(DriverSetup, HandshakeDelayIsAbout122Microseconds)
{
    for (auto [hertz, ticks] : {std::pair<ULONGLONG, ULONG>{3579545, 436}, {10000000, 1220}}) {
        kmdf::Platform::setPerformanceFrequency(hertz);
        Slot &s = add(Model::D, {128});
        EXPECT_EQ(s.context()->HandshakeDelayTicks, ticks) << hertz;
        remove(s);
    }
}

TEST_F(DriverSetup, StopAndStartMapAgainAndRecomputeTheModel)
{
    Slot &s = add(Model::B);
    PUCHAR first = s.context()->RecordWindow;
    ASSERT_NE(first, nullptr);
    s.context()->ModelCode = 0; // anything from before the stop is forgotten
    s.node->stop();
    // Stopping must unmap the window, leaving no mapping at all on the platform.
    EXPECT_EQ(s.context()->RecordWindow, nullptr);
    EXPECT_EQ(kmdf::Platform::mappings(), 0u);
    // Requests wait while the device is stopped, and go through once it runs again. A read never waits in the
    // driver: one that the queue lets through is complete when the call that issued it returns.
    IoWait held = s.read(8);
    EXPECT_FALSE(held.done());
    ASSERT_EQ(s.node->start(), STATUS_SUCCESS);
    // The start recomputes ModelCode rather than keeping the zero written above, and maps the 512
    // window afresh as the only mapping.
    EXPECT_EQ(s.context()->ModelCode, ModelB);
    EXPECT_EQ(s.context()->RecordWindowLength, 512u);
    EXPECT_EQ(kmdf::Platform::mappings(), 1u);
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(held.status(), STATUS_SUCCESS);
    EXPECT_TRUE(s.read(8).done());
}

} // namespace
