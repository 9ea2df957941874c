// SPDX-License-Identifier: GPL-3.0-or-later
// Stereo pass-through that kills its process when a block starts with crashSample, so tests can
// end a plugin host on purpose, and that holds the host's message thread for as many
// milliseconds as its second sample says when a block starts with stallSample (a deadlocked
// plugin, for as long as a test needs). With BRISANT_TEST_LOAD_DELAY_MS set in the environment its
// construction takes that many milliseconds, which lets tests act during a long load.
#include "host/plugins/TestProcessor.h"

#include <csignal>

namespace {

constexpr float crashSample = -12345.0f;
constexpr float stallSample = -23456.0f;

class CrasherProcessor final : public TestProcessor
{
public:
    CrasherProcessor()
        : TestProcessor(BusesProperties()
                            .withInput("Input", juce::AudioChannelSet::stereo(), true)
                            .withOutput("Output", juce::AudioChannelSet::stereo(), true),
                        false)
    {
        const auto delayMs = juce::SystemStats::getEnvironmentVariable("BRISANT_TEST_LOAD_DELAY_MS", {}).getIntValue();
        if (delayMs > 0)
            juce::Thread::sleep(delayMs);
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return in == layouts.getMainOutputChannelSet()
            && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0 && buffer.getSample(0, 0) == crashSample)
            std::raise(SIGSEGV);
        if (buffer.getNumChannels() > 0 && buffer.getNumSamples() > 1 && buffer.getSample(0, 0) == stallSample)
            juce::Thread::sleep((int) buffer.getSample(0, 1));
    }
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new CrasherProcessor(); }
