// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/lv2/Lv2Features.h"
#include "host/lv2/Lv2Ports.h"
#include "host/lv2/Lv2State.h"
#include "host/windows/Lv2EditorLink.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <lilv/lilv.h>

#include <functional>
#include <memory>

namespace Brisant4
{

// How the host shows an LV2 plugin's own UI, given to the format by whoever owns the editors:
// whether the plugin has a UI it can show (from metadata), and the editor on a running instance.
struct Lv2EditorHooks
{
    std::function<bool (LilvWorld&, const LilvPlugin&)> canShow;
    std::function<juce::AudioProcessorEditor* (juce::AudioProcessor&, Lv2EditorLink&)> create;
};

// The lilv world the host's LV2 plugins come from; instances keep it alive. Message thread.
struct Lv2World
{
    Lv2World();
    ~Lv2World();

    LilvWorld* world;
};

// One LV2 plugin instance, run through lilv. An instance is made once and kept: it is active
// from its creation on, preparing activates it afresh (deactivating it first) and releasing
// deactivates it, which is how an LV2 plugin is reset. Every port is
// connected before any run: control ports to their values (defaults at first), CV inputs to
// zeros, atom inputs to empty sequences, atom outputs to buffers of the size they ask for, the
// ports of disabled buses to silence or to scratch. Every audio port has a buffer of its own,
// 64-byte aligned (plugins with vector code take different paths on differently aligned data),
// so plugins that cannot run in place get what they need too. Runs are at most runLength frames.
// Message thread only (the plugin's worker runs there too).
class Lv2PluginInstance : public juce::AudioPluginInstance, public Lv2EditorLink
{
public:
    static constexpr int runLength = 512;

    // Null, with the reason in `error`, when lilv cannot instantiate the plugin or the plugin
    // needs what this host does not offer.
    static std::unique_ptr<Lv2PluginInstance> create (std::shared_ptr<Lv2World> world, const LilvPlugin& plugin,
                                                      const juce::PluginDescription& description, double sampleRate,
                                                      const Lv2EditorHooks& editors, juce::String& error);
    ~Lv2PluginInstance() override;

    const juce::String getName() const override { return description.name; }
    void fillInPluginDescription (juce::PluginDescription& result) const override { result = description; }

    // Activates the instance (deactivating it first when it is active) and reads its latency
    // through a run of zero frames, so that the first block is compensated too.
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }

    bool hasEditor() const override;
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    // The plugin's state as lilv writes it (a Turtle text of its control values and its own
    // state), under the subject <plugin URI>/savedState.
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int size) override;

    // Lv2EditorLink
    LilvWorld& getLilvWorld() override { return *world->world; }
    const LilvPlugin& getLilvPlugin() override { return plugin; }
    std::vector<const LV2_Feature*> getUiFeatures() override { return features->uiFeatures(); }
    LV2_Handle getInstanceHandle() override { return lilv_instance_get_handle (instance); }
    const LV2_Descriptor* getInstanceDescriptor() override { return lilv_instance_get_descriptor (instance); }
    void writeFromUi (std::uint32_t portIndex, std::uint32_t bufferSize, std::uint32_t protocol, const void* buffer) override;
    float getControlValue (std::uint32_t portIndex) override;

    const Lv2Ports& getPorts() const { return ports; }

private:
    Lv2PluginInstance (std::shared_ptr<Lv2World> world, const LilvPlugin& plugin, const juce::PluginDescription& description,
                       std::unique_ptr<Lv2Features> features, Lv2Ports ports, const Lv2EditorHooks& editors);

    static BusesProperties busesFor (const Lv2Ports& ports);
    bool instantiate (double sampleRate, juce::String& error);
    void connectFixedPorts();
    void run (int numSamples);

    std::shared_ptr<Lv2World> world;
    const LilvPlugin& plugin;
    juce::PluginDescription description;
    std::unique_ptr<Lv2Features> features;
    Lv2Ports ports;
    Lv2EditorHooks editors;
    LilvInstance* instance = nullptr;
    bool active = false;
    bool latencyProbed = false; // the one-frame run that makes some plugins report their latency
    int latencyLastRun = 0;     // what the latency port said after the last run with frames

    // By port index: control values, and the buffers CV and atom ports keep for good.
    std::vector<float> controlValues;
    std::vector<std::vector<float>> cvBuffers;
    std::vector<std::vector<uint64_t>> atomBuffers; // 64-bit words keep atoms aligned
    std::vector<std::vector<uint8_t>> pendingUiEvents; // atoms a UI sent, by atom input port

    // One run's audio: a buffer of runLength frames per audio port (by port index, null for
    // other ports), and silence and scratch for the ports of disabled buses.
    juce::HeapBlock<float> audioStorage;
    std::vector<float*> audioBuffers;
    float* silence = nullptr;
    float* scratch = nullptr;

    Lv2State state; // after controlValues, which it works on

    LV2_URID sequenceType, chunkType, eventTransfer;

    JUCE_DECLARE_NON_COPYABLE (Lv2PluginInstance)
};

} // namespace Brisant4
