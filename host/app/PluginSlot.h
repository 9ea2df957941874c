// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Brisant4
{

class PluginWindow;

// One occupied plugin place of the host: the plugin instance, its editor windows and what the
// last preparation chose. Message thread only.
class PluginSlot
{
public:
    static constexpr double sampleRate = 44100.0;
    static constexpr int maximumBlockSize = 512;

    struct ProcessSpec
    {
        double sampleRate;
        int maximumBlockSize;
        int numChannels;
    };

    PluginSlot(const juce::PluginDescription& description, std::unique_ptr<juce::AudioPluginInstance> instance,
               const juce::String& creationError);
    ~PluginSlot();

    // The work of one audio message: restarts the plugin, prepares it at sampleRate for the
    // buffer's channel count and processes the buffer in place. A plugin that takes one channel
    // processes a block of more channel by channel, restarted for each; otherwise a block with
    // more channels than the buses it was prepared with take throws, leaving the buffer as it was.
    void processAudio(juce::AudioBuffer<float>& buffer);
    // The most channels a block may have after the last preparation: the larger of the main
    // input and output buses chosen (a mono block feeds every input).
    int acceptedChannels() const;

    // Negotiates mono or stereo main buses for spec's channel count and prepares the plugin.
    void prepare(const ProcessSpec& spec);
    // Runs the whole buffer through the plugin in chunks of spec.maximumBlockSize, in place,
    // dropping the plugin's latency so that output sample i belongs to input sample i.
    void process(juce::AudioBuffer<float>& buffer, const ProcessSpec& spec);
    // Runs one chunk of numSamples samples in the given channels, in place; returns how many of
    // its last samples are valid output.
    int processChunk(float* const* channels, int numChannels, int numSamples);

    void showEditor();
    void hideEditor();
    bool hasShownWindow() const;

    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::OwnedArray<PluginWindow> windows;
    juce::String creationError;
    int samplesProvided = 0;
    int inChannels = 0;
    int outChannels = 0;
    juce::AudioBuffer<float> workBuffer;

private:
    bool tryLayout(bool isInput, const juce::AudioChannelSet& layout);
    void logBusDescriptions() const;
    int latency() const;
    // Releases the plugin's processing resources and starts the latency count afresh.
    void restart();

    // Zeroed channels handed to the plugin for outputs the chunk has no channel for.
    juce::AudioBuffer<float> scratch;
    std::vector<float*> channelList;
    // One channel of a block that a mono plugin processes channel by channel.
    juce::AudioBuffer<float> monoBuffer;

    JUCE_DECLARE_NON_COPYABLE(PluginSlot)
};

} // namespace Brisant4
