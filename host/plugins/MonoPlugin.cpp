// SPDX-License-Identifier: GPL-3.0-or-later
// Mono-only effect that inverts the polarity; it has no editor.
#include "host/plugins/TestProcessor.h"

namespace {

// Negates each sample in place, so 0.5 leaves as -0.5, and relies on TestProcessor for everything
// but the layout check and the processing.
class MonoProcessor final : public TestProcessor
{
public:
    MonoProcessor()
        : TestProcessor(BusesProperties()
                            .withInput("Input", juce::AudioChannelSet::mono(), true)
                            .withOutput("Output", juce::AudioChannelSet::mono(), true),
                        false)
    {
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        // Both main buses must be mono: mono in with stereo out is refused just as stereo on both
        // sides is.
        return isLayout(layouts, juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono());
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain(-1.0f); }
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new MonoProcessor(); }
