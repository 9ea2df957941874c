// SPDX-License-Identifier: GPL-3.0-or-later
// Slot processing with the project's real VST3 test plugins, loaded in this process.
#include "host/app/PluginSlot.h"

#include <gtest/gtest.h>

namespace Brisant4
{
namespace
{

// Collects the host's log lines so tests can check what a slot reported.
class CapturingLogger : public juce::Logger
{
public:
    void logMessage(const juce::String& message) override { lines.add(message); }
    // Counts lines, not occurrences: a line that holds the text twice still adds one.
    int count(const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    // Grows for the whole test and is not cleared between blocks, so an expected count covers
    // everything logged so far. Each test gets a new fixture and so starts with an empty list.
    juce::StringArray lines;
};

class PluginSlotTest : public ::testing::Test
{
protected:
    // JUCE is brought up once for the whole suite. It is held by pointer so that it is created and
    // deleted at these two points, not during static initialisation and destruction.
    static void SetUpTestSuite() { juce_ = new juce::ScopedJuceInitialiser_GUI(); }
    static void TearDownTestSuite() { delete juce_; }

    void SetUp() override { juce::Logger::setCurrentLogger(&logger); }
    // The logger is a member of the fixture, so JUCE has to let go of it before the fixture is
    // destroyed.
    void TearDown() override { juce::Logger::setCurrentLogger(nullptr); }

    // Returns null when the bundle yields no plugin description. A plugin that is found but cannot
    // be created still gives a slot, with a null instance and the error text, so the two failures
    // need separate checks.
    static std::unique_ptr<PluginSlot> load(const juce::String& name)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        const auto bundle = juce::File(BRISANT_PLUGIN_DIR).getChildFile(name + ".vst3");
        format.findAllTypesForFile(found, bundle.getFullPathName());
        if (found.isEmpty())
            return nullptr;

        juce::String error;
        auto instance = format.createInstanceFromDescription(*found[0], PluginSlot::sampleRate, 8192, error);
        return std::make_unique<PluginSlot>(*found[0], std::move(instance), error);
    }

    // Sample i of channel c is (c + 1) * 0.001 * (i + 1), so channel 1, sample 2 holds about
    // 0.006. No sample is zero, and neighbouring samples and channels differ, so a shift by one
    // sample, a swapped channel or a silent gap shows up in a comparison.
    static juce::AudioBuffer<float> ramp(int channels, int samples)
    {
        juce::AudioBuffer<float> buffer(channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample(c, i, (float) (c + 1) * 0.001f * (float) (i + 1));
        return buffer;
    }

    CapturingLogger logger;
    static juce::ScopedJuceInitialiser_GUI* juce_;
};

juce::ScopedJuceInitialiser_GUI* PluginSlotTest::juce_ = nullptr;

// One slot serves all lengths and both channel counts in turn, so samples left in the delay by one
// block would also be caught in the next. The comparison is exact because a pure delay must hand
// samples on unaltered.
TEST_F(PluginSlotTest, LatencyIsCompensatedExactlyForEveryLength)
{
    auto slot = load("BrisantDelay");
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->instance, nullptr) << slot->creationError;

    // Lengths around the chunk size and the latency, where an off-by-one would show.
    for (const int length : { 0, 1, 99, 100, 101, 412, 511, 512, 513, 1000, 1024, 4133 })
    {
        for (const int channels : { 1, 2 })
        {
            const auto input = ramp(channels, length);
            auto buffer = input;
            slot->processAudio(buffer);

            ASSERT_EQ(buffer.getNumSamples(), length);
            ASSERT_EQ(buffer.getNumChannels(), channels);
            EXPECT_EQ(slot->instance->getLatencySamples(), 100);
            // The slot has to feed 100 samples beyond the block to get its delayed tail out: a
            // block of 412 needs 512 in total, and an empty block still needs 100.
            EXPECT_EQ(slot->samplesProvided, length + 100) << length;
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ(buffer.getSample(c, i), input.getSample(c, i))
                        << "length " << length << " channel " << c << " sample " << i;
        }
    }
}

TEST_F(PluginSlotTest, StereoPluginTakesStereoAndAMonoMessageFeedsBothInputs)
{
    auto slot = load("BrisantGain");
    ASSERT_NE(slot, nullptr);

    auto stereo = ramp(2, 700);
    slot->processAudio(stereo);
    EXPECT_EQ(slot->inChannels, 2);
    EXPECT_EQ(slot->outChannels, 2);
    // These counts are taken before the mono block below is processed, because its log lines would
    // be added to the same list.
    EXPECT_EQ(logger.count("The plugin does not accept mono input"), 1);
    EXPECT_EQ(logger.count("The plugin does not accept mono output"), 1);
    EXPECT_EQ(logger.count("Plugin Input Channel with 2 channels, including Left; Right; "), 2);
    EXPECT_EQ(logger.count("Expected latency: 0"), 1);
    // The block was overwritten in place, so the input is generated again; ramp returns the same
    // values for the same arguments.
    const auto expected = ramp(2, 700);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 700; ++i)
            ASSERT_EQ(stereo.getSample(c, i), 0.5f * expected.getSample(c, i));

    // Channel 0 of a ramp does not depend on the number of channels, so the stereo reference also
    // serves for the mono block. The slot keeps working on two channels while the caller's buffer
    // stays at one.
    auto mono = ramp(1, 700);
    slot->processAudio(mono);
    EXPECT_EQ(slot->inChannels, 2);
    EXPECT_EQ(slot->workBuffer.getNumChannels(), 2);
    ASSERT_EQ(mono.getNumChannels(), 1);
    for (int i = 0; i < 700; ++i)
        ASSERT_EQ(mono.getSample(0, i), 0.5f * expected.getSample(0, i));
}

// A block of more channels than a mono plugin takes runs through it channel by channel; a block
// wider than a stereo plugin's buses is refused, and the buffer is left as it was.
TEST_F(PluginSlotTest, MonoOnlyPluginProcessesWiderBlocksChannelByChannel)
{
    auto slot = load("BrisantMono");
    ASSERT_NE(slot, nullptr);

    auto mono = ramp(1, 600);
    slot->processAudio(mono);
    EXPECT_EQ(slot->inChannels, 1);
    EXPECT_EQ(slot->acceptedChannels(), 1);
    EXPECT_EQ(logger.count("The plugin accepts mono input"), 1);
    // The test plugin inverts the signal: the last input sample is about 0.6 and must come out as
    // -0.6.
    EXPECT_EQ(mono.getSample(0, 599), -ramp(1, 600).getSample(0, 599));

    for (const int channels : { 2, 3 })
    {
        // Kept apart from the block because processing overwrites it. As the channels carry
        // different ramps, feeding one channel's data to another would fail the comparison.
        const auto input = ramp(channels, 600);
        auto block = input;
        slot->processAudio(block);
        ASSERT_EQ(block.getNumChannels(), channels);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 600; ++i)
                ASSERT_EQ(block.getSample(c, i), -input.getSample(c, i)) << channels << " channels, channel " << c;
    }

    // A stereo plugin takes one and two channels, not three.
    auto stereoSlot = load("BrisantGain");
    ASSERT_NE(stereoSlot, nullptr);
    // A stereo block goes through first, so the accepted channel count is checked on a slot that
    // has already processed audio.
    auto stereo = ramp(2, 100);
    stereoSlot->processAudio(stereo);
    EXPECT_EQ(stereoSlot->acceptedChannels(), 2);
    const auto threeInput = ramp(3, 100);
    // The untouched copy is needed to show that the refusal happens before any sample is written.
    auto three = threeInput;
    EXPECT_THROW(stereoSlot->processAudio(three), std::runtime_error);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(three.getSample(c, i), threeInput.getSample(c, i));
}

TEST_F(PluginSlotTest, InstrumentWithoutAudioInputGivesSilence)
{
    auto slot = load("BrisantInstrument");
    ASSERT_NE(slot, nullptr);

    // Starts from a ramp without zeros, so silence afterwards proves that the slot wrote the
    // output and did not merely leave the buffer alone.
    auto buffer = ramp(2, 1100);
    slot->processAudio(buffer);
    EXPECT_EQ(slot->inChannels, 0);
    EXPECT_EQ(slot->outChannels, 2);
    EXPECT_EQ(buffer.getNumSamples(), 1100);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1100; ++i)
            ASSERT_EQ(buffer.getSample(c, i), 0.0f);
    // One line per chunk: 512 + 512 + 76.
    EXPECT_EQ(logger.count("Plugin 'BrisantInstrument' does not accept audio input. It may be an instrument plugin "
                           "instead of an effect plugin."),
              3);
}

TEST_F(PluginSlotTest, SlotWithoutInstanceReturnsTheBufferUnchanged)
{
    // Stands for a plugin that could not be created: processing must log the problem and return,
    // without throwing or clearing the audio.
    PluginSlot slot({}, nullptr, "no instance");
    const auto input = ramp(2, 300);
    auto buffer = input;
    slot.processAudio(buffer);
    EXPECT_EQ(logger.count("Plugin instance does not exist!"), 1);
    ASSERT_EQ(buffer.getNumSamples(), 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(buffer.getSample(1, i), input.getSample(1, i));
}

} // namespace
} // namespace Brisant4
