// SPDX-License-Identifier: GPL-3.0-or-later
// Stereo-only gain: output = input x "gain". Its state is the gain as one little-endian float,
// so tests can build and read state texts byte by byte.
#include "host/plugins/TestProcessor.h"

namespace {

class GainProcessor final : public TestProcessor
{
public:
    GainProcessor()
        : TestProcessor(BusesProperties()
                            .withInput("Input", juce::AudioChannelSet::stereo(), true)
                            .withOutput("Output", juce::AudioChannelSet::stereo(), true),
                        true)
    {
        // The processor owns the parameter once it is added; gain stays a plain pointer for
        // reading and setting it.
        addParameter(gain = new juce::AudioParameterFloat(juce::ParameterID { "gain", 1 }, "Gain",
                                                          juce::NormalisableRange<float>(0.0f, 4.0f), 0.5f));
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        return isLayout(layouts, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain(gain->get());
    }

    void getStateInformation(juce::MemoryBlock& destData) override
    {
        // The stream replaces what destData held and trims it to the 4 bytes written when it is
        // destroyed at the end of this statement; a gain of 0.5 is stored as 00 00 00 3f.
        juce::MemoryOutputStream(destData, false).writeFloat(gain->get());
    }

    void setStateInformation(const void* data, int sizeInBytes) override
    {
        // A state shorter than a float leaves the gain as it was, and bytes after the fourth are
        // ignored.
        if (sizeInBytes >= 4)
            *gain = juce::MemoryInputStream(data, (size_t) sizeInBytes, false).readFloat();
    }

private:
    juce::AudioParameterFloat* gain;
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new GainProcessor(); }
