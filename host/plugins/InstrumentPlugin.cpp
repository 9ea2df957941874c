// SPDX-License-Identifier: GPL-3.0-or-later
// Instrument with a stereo output and no audio input: it writes a constant into every output
// sample, so a host that wrongly passed its output on would be noticed.
#include "host/plugins/TestProcessor.h"

namespace {

class InstrumentProcessor final : public TestProcessor
{
public:
    InstrumentProcessor()
        : TestProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true), false)
    {
    }

    bool acceptsMidi() const override { return true; }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        return layouts.getMainInputChannelSet().isDisabled()
            && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.25f, buffer.getNumSamples());
    }
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new InstrumentProcessor(); }
