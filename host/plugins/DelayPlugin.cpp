// SPDX-License-Identifier: GPL-3.0-or-later
// Delays every channel by exactly 100 samples and reports that as its latency, so a host that
// compensates latency returns its input unchanged.
#include "host/plugins/TestProcessor.h"

namespace {

// Each channel owns a ring of 100 samples in history, and one position, shared by the channels,
// marks the slot that is read and then overwritten. prepareToPlay sizes and clears the ring and
// has to run before processBlock, which with an empty history finds no channels to work on and
// leaves the audio undelayed.
constexpr int delaySamples = 100;

class DelayProcessor final : public TestProcessor
{
public:
    DelayProcessor()
        : TestProcessor(BusesProperties()
                            .withInput("Input", juce::AudioChannelSet::stereo(), true)
                            .withOutput("Output", juce::AudioChannelSet::stereo(), true),
                        false)
    {
        setLatencySamples(delaySamples);
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return in == layouts.getMainOutputChannelSet()
            && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
    }

    void prepareToPlay(double, int) override
    {
        setLatencySamples(delaySamples);
        history.setSize(getTotalNumOutputChannels(), delaySamples);
        history.clear();
        position = 0;
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // Channels beyond those the ring was sized for stay as they came in.
        const int channels = juce::jmin(buffer.getNumChannels(), history.getNumChannels());
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            for (int c = 0; c < channels; ++c)
            {
                // Read before write: the slot still holds the sample stored 100 steps ago. After a
                // prepare, the first 100 outputs are zeros and input sample 0 leaves at index 100.
                const float delayed = history.getSample(c, position);
                history.setSample(c, position, buffer.getSample(c, i));
                buffer.setSample(c, i, delayed);
            }
            // Moves once per sample, after the channels have used the slot; 99 wraps to 0. The
            // value carries over to the next block, so block sizes do not affect the delay.
            position = (position + 1) % delaySamples;
        }
    }

private:
    juce::AudioBuffer<float> history;
    int position = 0;
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new DelayProcessor(); }
