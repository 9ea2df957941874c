// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/PluginSlot.h"

#include "host/windows/PluginWindow.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Brisant4
{

// Runs a whole audio buffer through one plugin instance, in place, and shows or hides the plugin's
// editor window. processAudio drives a block: it releases the plugin, negotiates its main buses,
// prepares it and feeds it chunks of up to 512 samples through a work buffer. The channel counts
// that prepare settles on size that work buffer and decide whether a block passes whole, channel
// by channel or is refused. samplesProvided runs on across chunks to separate real output from
// latency, so a restart and a preparation must come before each pass. With a null instance the
// audio comes back unchanged.
PluginSlot::PluginSlot(const juce::PluginDescription& description_, std::unique_ptr<juce::AudioPluginInstance> instance_,
                       const juce::String& creationError_)
    : description(description_), instance(std::move(instance_)), creationError(creationError_)
{
}

PluginSlot::~PluginSlot()
{
    // Editors refer to the plugin, so they go before it.
    windows.clear();
    workBuffer.setSize(0, 0);
    instance.reset();
}

int PluginSlot::latency() const
{
    // A negative latency can only be a plugin's error: it would leave the buffer's end unprocessed.
    return instance != nullptr ? juce::jmax(0, instance->getLatencySamples()) : 0;
}

void PluginSlot::processAudio(juce::AudioBuffer<float>& buffer)
{
    const ProcessSpec spec { sampleRate, maximumBlockSize, buffer.getNumChannels() };
    restart();
    prepare(spec);
    // Every channel of the block must go through the plugin: one it has no bus channel for would
    // come back unprocessed beside the processed ones.
    const int taken = acceptedChannels();
    if (instance == nullptr || buffer.getNumChannels() <= taken)
    {
        process(buffer, spec);
        return;
    }

    // A mono effect on a block of more channels runs once for each, as audio editors do it.
    if (taken == 1)
    {
        // The first channel uses the preparation already made above. Later channels restart first,
        // so that neither the plugin's tail nor the latency count of one channel carries over into
        // the next.
        const ProcessSpec monoSpec { sampleRate, maximumBlockSize, 1 };
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            if (c > 0)
            {
                restart();
                prepare(monoSpec);
            }
            monoBuffer.setSize(1, buffer.getNumSamples(), false, false, true);
            monoBuffer.copyFrom(0, 0, buffer, c, 0, buffer.getNumSamples());
            process(monoBuffer, monoSpec);
            buffer.copyFrom(c, 0, monoBuffer, 0, 0, buffer.getNumSamples());
        }
        return;
    }

    throw std::runtime_error("The plugin '" + instance->getName().toStdString() + "' takes blocks of 1 to "
                             + std::to_string(taken) + " channels (prepared with " + std::to_string(inChannels)
                             + " input and " + std::to_string(outChannels) + " output channels); this block has "
                             + std::to_string(buffer.getNumChannels()));
}

// process does not reset samplesProvided itself. Without this call a second pass would count its
// latency as already served and keep the leading delay as output.
void PluginSlot::restart()
{
    if (instance != nullptr)
        instance->releaseResources();
    samplesProvided = 0;
}

int PluginSlot::acceptedChannels() const
{
    // Must stay the same expression as workChannels in prepare, so that a block accepted here has
    // a work channel for each of its channels. The floor of 1 covers a plugin without main buses
    // and a slot without an instance.
    return juce::jmax(1, inChannels, outChannels);
}

// Success means the plugin now has this layout, not just that it could take it. Later trials
// therefore build on earlier ones, and changing one direction may change the other. The instance
// must not be null.
bool PluginSlot::tryLayout(bool isInput, const juce::AudioChannelSet& layout)
{
    auto* bus = instance->getBus(isInput, 0);
    if (bus == nullptr)
        return false;

    // The proposal may hold a different set for this bus than the one asked for, so it is compared
    // before being applied.
    const auto proposed = bus->getBusesLayoutForLayoutChangeOfBus(layout);
    if (proposed.getChannelSet(isInput, 0) != layout)
        return false;
    return instance->setBusesLayout(proposed);
}

void PluginSlot::prepare(const ProcessSpec& spec)
{
    if (instance == nullptr)
        return;

    instance->setNonRealtime(true);

    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    bool monoIn = false, monoOut = false, stereoIn = false, stereoOut = false;
    bool decided = false;

    const auto mainChannels = [this](bool isInput)
    {
        auto* bus = instance->getBus(isInput, 0);
        return bus != nullptr ? bus->getNumberOfChannels() : 0;
    };

    // Only one channel or more than one matters here: a block of six channels asks for stereo just
    // as a block of two does. Mono blocks try mono first and fall back to stereo; wider blocks do
    // the reverse.
    if (spec.numChannels == 1)
    {
        monoIn = tryLayout(true, mono);
        monoOut = tryLayout(false, mono);
        if (!monoIn || !monoOut)
        {
            stereoIn = tryLayout(true, stereo);
            stereoOut = tryLayout(false, stereo);
        }
    }
    else
    {
        stereoIn = tryLayout(true, stereo);
        stereoOut = tryLayout(false, stereo);
        if (stereoIn && stereoOut)
        {
            inChannels = juce::jmax(2, mainChannels(true));
            outChannels = juce::jmax(2, mainChannels(false));
            decided = true;
        }
        else
        {
            monoIn = tryLayout(true, mono);
            monoOut = tryLayout(false, mono);
        }
    }

    if (!decided)
    {
        if (monoIn && monoOut)
        {
            inChannels = outChannels = 1;
        }
        else if (stereoIn && stereoOut)
        {
            inChannels = juce::jmax(2, mainChannels(true));
            outChannels = juce::jmax(2, mainChannels(false));
        }
        else
        {
            // Neither a mono pair nor a stereo pair was agreed, so the counts are read from the
            // buses as they now stand. A plugin fixed at mono in and stereo out ends with 1 and 2,
            // and so accepts two channels.
            inChannels = mainChannels(true);
            outChannels = mainChannels(false);
        }
    }

    // Starts at 1 to leave the main buses alone. The result of enable is not checked; processChunk
    // gives scratch channels to any extra bus that stays on.
    for (const bool isInput : { true, false })
        for (int i = 1; i < instance->getBusCount(isInput); ++i)
            instance->getBus(isInput, i)->enable(false);

    juce::Logger::writeToLog(monoIn ? "The plugin accepts mono input" : "The plugin does not accept mono input");
    juce::Logger::writeToLog(monoOut ? "The plugin accepts mono output" : "The plugin does not accept mono output");

    instance->setRateAndBufferSizeDetails(spec.sampleRate, spec.maximumBlockSize);
    logBusDescriptions();

    // Precision has to be set before prepareToPlay, and it matches the float buffers handed to
    // processBlock.
    instance->setProcessingPrecision(juce::AudioProcessor::singlePrecision);
    instance->prepareToPlay(sampleRate, maximumBlockSize);

    // process copies up to spec.maximumBlockSize samples at a time into this buffer, so that value
    // must not exceed the 512 allocated here.
    const int workChannels = juce::jmax(1, inChannels, outChannels);
    if (workBuffer.getNumChannels() != workChannels || workBuffer.getNumSamples() != maximumBlockSize)
        workBuffer.setSize(workChannels, maximumBlockSize);
}

void PluginSlot::logBusDescriptions() const
{
    const auto layout = instance->getBusesLayout();
    for (const bool isInput : { true, false })
    {
        juce::String line;
        for (const auto& bus : isInput ? layout.inputBuses : layout.outputBuses)
        {
            line << (isInput ? "Plugin Input Channel with " : "Plugin Output Channel with ") << bus.size()
                 << " channels, including ";
            for (const auto type : bus.getChannelTypes())
                line << juce::AudioChannelSet::getChannelTypeName(type) << "; ";
        }
        juce::Logger::writeToLog(line);
    }
}

void PluginSlot::process(juce::AudioBuffer<float>& buffer, const ProcessSpec& spec)
{
    const int channels = buffer.getNumChannels();
    const int length = buffer.getNumSamples();
    const int pluginLatency = latency();
    const int total = length + pluginLatency;

    juce::Logger::writeToLog("Expected latency: " + juce::String(pluginLatency));
    if (instance != nullptr)
        logBusDescriptions();

    // The added samples are zeros. Feeding them pushes out the output the plugin still holds back:
    // 1000 samples at a latency of 700 make a run of 1700.
    if (pluginLatency > 0)
        buffer.setSize(channels, total, true, true, true);

    if (instance == nullptr)
    {
        juce::Logger::writeToLog("Plugin instance does not exist!");
        buffer.setSize(channels, length, true, false, true);
        return;
    }

    // A message with more channels than the plugin was prepared for keeps the extra channels
    // unprocessed (and unshifted).
    const int workChannels = workBuffer.getNumChannels();
    // If the block is narrower than the work buffer, say 2 channels against 4, the other work
    // channels are fed from channel 0 but not copied back.
    const int processedChannels = juce::jmin(channels, workChannels);
    const int blockSize = spec.maximumBlockSize;

    // lead counts the samples at the front of the buffer that are not output. With length 1000 and
    // latency 700, the chunks of 512, 512, 512 and 164 yield 0, 324, 512 and 164: lead ends at 700
    // and outTotal at 1000.
    int outTotal = 0;
    int lead = 0;
    for (int start = 0; start < total;)
    {
        const int end = juce::jmin(total, start + blockSize);
        const int n = end - start;

        if (!workBuffer.hasBeenCleared())
            workBuffer.clear();

        // A mono message feeds every plugin input.
        if (channels > 0)
            for (int c = 0; c < workChannels; ++c)
                workBuffer.copyFrom(c, 0, buffer, c < processedChannels ? c : 0, start, n);

        const int produced = processChunk(workBuffer.getArrayOfWritePointers(), workChannels, n);
        if (produced < 0)
            throw std::runtime_error("A plugin returned a negative number of output samples! "
                                     "This is an internal error of the plugin host and should be reported.");
        outTotal += produced;

        for (int c = 0; c < processedChannels; ++c)
            buffer.copyFrom(c, start, workBuffer, c, 0, n);

        const int missing = n - produced;
        if (missing < 0)
            throw std::runtime_error("A plugin returned more samples than were asked for! "
                                     "This is an internal error of the plugin host and should be reported.");

        if (missing > 0 && outTotal > 0 && processedChannels > 0)
        {
            // Only the chunk's last `produced` samples are output: pull the earlier output up
            // against them so that all output is contiguous up to `end`.
            const int earlier = outTotal - produced;
            // With a steady latency there is no earlier output at this point; it takes a plugin
            // whose reported latency rises midway. If it goes from 0 to 600 after the first 512
            // samples, the second chunk yields 424, and the earlier 512 move from 0 to 88 to meet
            // them at 600. Source and target overlap, hence memmove.
            for (int c = 0; c < processedChannels; ++c)
            {
                auto* data = buffer.getWritePointer(c);
                std::memmove(data + end - produced - earlier, data + lead, sizeof(float) * (size_t) earlier);
            }
        }

        lead += missing;
        // The final shift reads length samples from lead onwards, so the buffer must reach that
        // far. When no chunk yields output, that range is the zeros added here and the block comes
        // back silent.
        if (missing > 0 && buffer.getNumSamples() < length + lead)
            buffer.setSize(channels, length + lead, true, true, true);

        start = end;
    }

    for (int c = 0; c < processedChannels; ++c)
    {
        auto* data = buffer.getWritePointer(c);
        std::memmove(data, data + lead, sizeof(float) * (size_t) length);
    }
    // Gives the caller back the length it passed in, without reallocating.
    buffer.setSize(channels, length, true, false, true);
}

// The count is clamped to between 0 and numSamples, which the checks in process rely on. A plugin
// without a main input is not run at all and yields 0 for each chunk.
int PluginSlot::processChunk(float* const* channels, int numChannels, int numSamples)
{
    if (instance == nullptr)
        return 0;

    auto* mainInput = instance->getBus(true, 0);
    if ((mainInput == nullptr || mainInput->getNumberOfChannels() == 0) && numChannels > 0)
    {
        juce::Logger::writeToLog("Plugin '" + instance->getName()
                                 + "' does not accept audio input. It may be an instrument plugin instead of an effect plugin.");
        return 0;
    }

    // The plugin reads its inputs from and writes its outputs to the same channels; it needs as
    // many as the larger of the two.
    const int pluginChannels = juce::jmax(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    if (pluginChannels > numChannels)
    {
        // Cleared for every chunk because the plugin may have written to it, and sized before the
        // pointers are collected because resizing can move the data.
        scratch.setSize(pluginChannels - numChannels, numSamples, false, false, true);
        scratch.clear();
    }

    channelList.resize((size_t) pluginChannels);
    for (int i = 0; i < pluginChannels; ++i)
        channelList[(size_t) i] = i < numChannels ? channels[i] : scratch.getWritePointer(i - numChannels);

    // This buffer only refers to the listed channels and owns no samples, so the plugin writes
    // straight into the caller's memory.
    juce::AudioBuffer<float> block(channelList.data(), pluginChannels, numSamples);
    juce::MidiBuffer midi;
    instance->processBlock(block, midi);

    samplesProvided += numSamples;
    // Latency is read again for each chunk, so a change during the run takes effect at once. With
    // 1024 samples provided and a latency of 700, 324 of the last 512 are output.
    return juce::jmin(numSamples, juce::jmax(0, samplesProvided - latency()));
}

void PluginSlot::showEditor()
{
    if (instance == nullptr)
        return;

    // An LV2 plugin whose only UIs are toolkit UIs (GTK, Qt) has none that can sit in a window
    // here; the user who asked should learn why nothing opens.
    if (!instance->hasEditor())
    {
        juce::Logger::writeToLog("Cannot show the editor of " + description.name + ": the plugin has no editor this host can show");
        return;
    }

    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        juce::Logger::writeToLog("Cannot show the editor of " + description.name + ": no display");
        return;
    }

    // A window is created only when there is none; otherwise the last one is brought back, since
    // hideEditor leaves it in the list.
    if (windows.isEmpty())
    {
        auto* window = windows.add(new PluginWindow(*instance, windows));
        window->toFront(true);
        return;
    }

    auto* window = windows.getLast();
    window->setVisible(true);
    window->toFront(true);
    window->shown = true;
}

void PluginSlot::hideEditor()
{
    // getLast gives null for an empty list, so hiding an editor that was never opened does
    // nothing.
    if (auto* window = windows.getLast())
    {
        window->setVisible(false);
        window->shown = false;
    }
}

bool PluginSlot::hasShownWindow() const
{
    // Answers from the window's shown flag rather than its visibility, so code that shows or hides
    // a window must keep the flag in step.
    auto* window = windows.getLast();
    return window != nullptr && window->shown;
}

} // namespace Brisant4
