// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/lv2/Lv2PluginInstance.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/state/state.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <limits>

namespace Brisant4
{

namespace
{

// Atom buffers hold at least this much, more where a port asks for it.
constexpr uint32_t defaultAtomBufferBytes = 8192;
// A UI's events wait for the next run; past this many bytes further ones are dropped.
constexpr size_t maximumPendingUiBytes = 1 << 16;

} // namespace

// The option is set before any bundle is loaded, as lilv consults it while loading.
Lv2World::Lv2World() : world (lilv_world_new())
{
    // A dynamic manifest is plugin code: the host's world runs none while it reads metadata.
    LilvNode* no = lilv_new_bool (world, false);
    lilv_world_set_option (world, LILV_OPTION_DYN_MANIFEST, no);
    lilv_node_free (no);
}

// Frees the plugin records along with the world, so it may run only once no instance refers to
// them. The shared pointer in each instance sees to that.
Lv2World::~Lv2World()
{
    lilv_world_free (world);
}

// Checks that need only metadata come first: port types, then required features. Plugin code is
// not run until instantiate, so a plugin refused earlier costs nothing but a message.
std::unique_ptr<Lv2PluginInstance> Lv2PluginInstance::create (std::shared_ptr<Lv2World> world, const LilvPlugin& plugin,
                                                              const juce::PluginDescription& description, double sampleRate,
                                                              const Lv2EditorHooks& editors, juce::String& error)
{
    Lv2Ports ports (*world->world, plugin);
    if (ports.unsupported.isNotEmpty())
    {
        error = description.name + " cannot be hosted: " + ports.unsupported;
        return nullptr;
    }

    // The features are told one size that covers the largest request: ports asking for 0 and 32768
    // bytes give 32768, and with no request above 8192 it stays 8192.
    uint32_t atomBytes = defaultAtomBufferBytes;
    for (const auto& port : ports.ports)
        atomBytes = std::max (atomBytes, port.minimumBufferBytes);

    auto features = std::make_unique<Lv2Features> (sampleRate, runLength, (int) atomBytes, description.name.toStdString());

    auto* required = lilv_plugin_get_required_features (&plugin);
    juce::StringArray missing;
    // Only required features can refuse a plugin; an optional one that is not offered is not
    // looked at here.
    LILV_FOREACH (nodes, it, required)
    {
        const auto* uri = lilv_node_as_uri (lilv_nodes_get (required, it));
        if (uri != nullptr && ! features->offers (uri))
            missing.add (uri);
    }
    lilv_nodes_free (required);
    if (! missing.isEmpty())
    {
        error = description.name + " needs what this host does not offer: " + missing.joinIntoString (", ");
        return nullptr;
    }

    // The constructor is private, so std::make_unique cannot reach it. Features and ports are
    // moved from here on and must not be used again in this function.
    std::unique_ptr<Lv2PluginInstance> result (
        new Lv2PluginInstance (std::move (world), plugin, description, std::move (features), std::move (ports), editors));
    if (! result->instantiate (sampleRate, error))
        return nullptr;
    return result;
}

// The base class is built first, so busesFor reads ports_ before it is moved into the member.
// Members follow in the order the class declares them, which gives the state object finished
// ports, control values and features to refer to. The control values are still empty at that point
// and are filled in the body.
Lv2PluginInstance::Lv2PluginInstance (std::shared_ptr<Lv2World> world_, const LilvPlugin& plugin_,
                                      const juce::PluginDescription& description_, std::unique_ptr<Lv2Features> features_,
                                      Lv2Ports ports_, const Lv2EditorHooks& editors_)
    : AudioPluginInstance (busesFor (ports_)),
      world (std::move (world_)),
      plugin (plugin_),
      description (description_),
      features (std::move (features_)),
      ports (std::move (ports_)),
      editors (editors_),
      state (*world->world, plugin_, ports, controlValues, *features)
{
    description.pluginFormatName = "LV2";

    auto& urids = features->urids;
    // Mapped once here, so that run and writeFromUi compare plain integers instead of looking up
    // URIs.
    sequenceType = urids.map (LV2_ATOM__Sequence);
    chunkType = urids.map (LV2_ATOM__Chunk);
    eventTransfer = urids.map (LV2_ATOM__eventTransfer);

    // These are sized by the port count and indexed by port index, so entries of other kinds just
    // stay empty. They must not be resized later, since the plugin keeps pointers into them.
    const auto count = ports.ports.size();
    controlValues.assign (count, 0.0f);
    cvBuffers.resize (count);
    atomBuffers.resize (count);
    pendingUiEvents.resize (count);
    audioBuffers.assign (count, nullptr);

    // One block of storage, each buffer starting on a 64-byte boundary.
    constexpr size_t alignment = 64 / sizeof (float);
    // Starts at two for the silence and scratch buffers. A plugin with two inputs and two outputs
    // gets 6 buffers, 6 * 512 + 16 = 3088 floats, where the 16 leave room to align the first one.
    size_t audioPorts = 2;
    for (const auto& port : ports.ports)
        audioPorts += port.kind == Lv2Ports::Kind::audio ? 1 : 0;
    audioStorage.calloc (audioPorts * (size_t) runLength + alignment);
    // Skips the floats up to the next boundary: an address 4 floats past one skips 12, and an
    // aligned address skips none thanks to the outer remainder. A run is 512 floats, or 2048
    // bytes, a multiple of 64, so the buffers that follow are aligned as well.
    auto* next = audioStorage.get() + (alignment - ((reinterpret_cast<uintptr_t> (audioStorage.get()) / sizeof (float)) % alignment)) % alignment;
    const auto take = [&next] { return std::exchange (next, next + runLength); };
    silence = take();
    scratch = take();

    for (const auto& port : ports.ports)
    {
        // Atom sizes are rounded up to whole 8-byte words: 8192 bytes make 1024 words and 8193
        // make 1025. Output control ports start at their default value too.
        if (port.kind == Lv2Ports::Kind::control)
            controlValues[port.index] = port.defaultValue;
        else if (port.kind == Lv2Ports::Kind::cv)
            cvBuffers[port.index].assign ((size_t) runLength, 0.0f);
        else if (port.kind == Lv2Ports::Kind::atom)
            atomBuffers[port.index].assign ((std::max (defaultAtomBufferBytes, port.minimumBufferBytes) + 7) / 8, 0);
        else if (port.kind == Lv2Ports::Kind::audio)
            audioBuffers[port.index] = take();
    }
}

// An instance that failed to instantiate is null and has nothing to undo. Otherwise deactivation
// must come before freeing, and is skipped if releaseResources has already done it.
Lv2PluginInstance::~Lv2PluginInstance()
{
    if (instance == nullptr)
        return;
    if (active)
        lilv_instance_deactivate (instance);
    lilv_instance_free (instance);
}

// Static, because it runs before any member exists. Buses are added in the order of the port
// lists, so a bus index means the same bus in the processor and in Lv2Ports.
juce::AudioProcessor::BusesProperties Lv2PluginInstance::busesFor (const Lv2Ports& ports)
{
    BusesProperties buses;
    for (const auto& bus : ports.inputBuses)
        buses.addBus (true, bus.name, bus.layout, true);
    for (const auto& bus : ports.outputBuses)
        buses.addBus (false, bus.name, bus.layout, true);
    return buses;
}

bool Lv2PluginInstance::instantiate (double sampleRate, juce::String& error)
{
    // Makes getSampleRate report the rate the plugin is made for, which prepareToPlay compares
    // with the one asked for.
    setRateAndBufferSizeDetails (sampleRate, runLength);
    instance = lilv_plugin_instantiate (&plugin, sampleRate, features->list());
    if (instance == nullptr)
    {
        error = description.name + " could not be instantiated";
        return false;
    }

    // Done before the state is restored and the plugin activated, so the worker knows its instance
    // before those calls reach the plugin.
    features->worker.attach (lilv_instance_get_handle (instance),
                             static_cast<const LV2_Worker_Interface*> (lilv_instance_get_extension_data (instance, LV2_WORKER__interface)));

    // Plugins with a default state of their own get it, as from any LV2 host.
    if (auto* defaults = lilv_state_new_from_world (world->world, &features->urids.mapFeatureData, lilv_plugin_get_uri (&plugin)))
    {
        // The constructor has already put the port defaults into the control values, so the
        // default state is applied on top of them.
        state.restore (*instance, *defaults);
        lilv_state_free (defaults);
    }

    connectFixedPorts();

    // Some plugins (swh's delays, combs and filters) allocate in activate and free in cleanup
    // whatever it allocated: an instance must never be freed without having been activated.
    lilv_instance_activate (instance);
    active = true;
    return true;
}

// Control, CV and atom connections made here hold for later runs, as their storage does not move.
// The audio connections are provisional: processBlock points those ports at their own buffers
// before it runs.
void Lv2PluginInstance::connectFixedPorts()
{
    // Audio ports too: a plugin must have valid buffers on every port before any call.
    for (const auto& port : ports.ports)
    {
        // Stays null for a port of another kind. Only an optional one can get this far, since
        // create refuses the rest, and LV2 lets optional ports be connected to null.
        void* where = nullptr;
        switch (port.kind)
        {
            case Lv2Ports::Kind::control: where = &controlValues[port.index]; break;
            case Lv2Ports::Kind::cv: where = cvBuffers[port.index].data(); break;
            case Lv2Ports::Kind::atom: where = atomBuffers[port.index].data(); break;
            case Lv2Ports::Kind::audio: where = port.isInput ? silence : scratch; break;
            case Lv2Ports::Kind::other: break;
        }
        lilv_instance_connect_port (instance, port.index, where);
    }
}

void Lv2PluginInstance::prepareToPlay (double sampleRate, int)
{
    if (! juce::approximatelyEqual (sampleRate, getSampleRate()))
        juce::Logger::writeToLog (description.name + " runs at " + juce::String (getSampleRate())
                                  + " Hz, the rate it was made for, not at " + juce::String (sampleRate) + " Hz");

    // Deactivating and then activating is what clears the plugin's delay lines and other running
    // state. The instance itself is kept, so its control values survive.
    releaseResources();
    // The audio ports may still point into the last block's buffer.
    connectFixedPorts();
    lilv_instance_activate (instance);
    active = true;

    // The latency is an output of a run: a run of no frames reports it before the first block.
    // Plugins that work it out only when they have a frame to process (LSP's report 0 before)
    // get a run of one silent frame, and are reset again, once per instance: a longer run, or
    // one each time, leaves some of them (LSP's compressors) not quite as fresh as activation.
    // Later runs of no frames that report nothing leave the latency the last block's runs
    // reported.
    if (ports.latencyPort.has_value())
    {
        auto& reported = controlValues[*ports.latencyPort];
        // NaN marks a port the plugin has not written, so a value left by an earlier run cannot
        // pass for a fresh report.
        reported = std::numeric_limits<float>::quiet_NaN();
        run (0);
        // Suppose the run of no frames gives 0 and the probe then gives 256: 256 is set, and run
        // also keeps it in latencyLastRun. On the next preparation the probe is skipped, and a
        // report of 0 falls back to the latency kept from the last run with frames.
        if (! latencyProbed && ! (std::isfinite (reported) && reported > 0.0f))
        {
            latencyProbed = true;
            run (1);
            lilv_instance_deactivate (instance);
            lilv_instance_activate (instance);
        }
        setLatencySamples (std::isfinite (reported) && reported > 0.0f ? juce::roundToInt (reported) : latencyLastRun);
    }
}

// May be called repeatedly, since the flag keeps an inactive instance from being deactivated
// again. The next processBlock or prepareToPlay activates it.
void Lv2PluginInstance::releaseResources()
{
    if (active)
        lilv_instance_deactivate (instance);
    active = false;
}

bool Lv2PluginInstance::isBusesLayoutSupported (const BusesLayout& layout) const
{
    // Each bus keeps the channels its ports give it, or is switched off.
    for (const auto isInput : { true, false })
    {
        const auto& declared = isInput ? ports.inputBuses : ports.outputBuses;
        const auto& requested = isInput ? layout.inputBuses : layout.outputBuses;
        // Buses cannot be added or removed. With a stereo input and a mono side chain, stereo plus
        // mono and stereo plus disabled pass, while mono plus mono fails.
        if ((size_t) requested.size() != declared.size())
            return false;
        for (size_t i = 0; i < declared.size(); ++i)
            if (requested[(int) i] != declared[i].layout && ! requested[(int) i].isDisabled())
                return false;
    }
    return true;
}

// Cuts the block into runs the fixed buffers can hold: 1200 samples become runs of 512, 512 and
// 176. Inputs are copied out before the run and outputs copied back after it, so the plugin never
// sees the host's buffer, where an input and an output may share a channel. MIDI is ignored.
void Lv2PluginInstance::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Covers a block that arrives after releaseResources.
    if (! active)
        prepareToPlay (getSampleRate(), runLength);

    const auto channels = buffer.getNumChannels();
    for (int offset = 0; offset < buffer.getNumSamples(); offset += runLength)
    {
        const auto n = juce::jmin (runLength, buffer.getNumSamples() - offset);
        const auto bytes = sizeof (float) * (size_t) n;

        for (size_t b = 0; b < ports.inputBuses.size(); ++b)
        {
            const auto enabled = getBus (true, (int) b)->isEnabled();
            const auto& bus = ports.inputBuses[b];
            for (size_t c = 0; c < bus.ports.size(); ++c)
            {
                const auto port = bus.ports[c];
                // A disabled bus has no channels in the buffer, so -1 sends its ports to the zero
                // fill below, as does a channel beyond the block's own.
                const auto index = enabled ? getChannelIndexInProcessBlockBuffer (true, (int) b, (int) c) : -1;
                if (index >= 0 && index < channels)
                    std::memcpy (audioBuffers[port], buffer.getReadPointer (index, offset), bytes);
                else
                    std::memset (audioBuffers[port], 0, bytes);
                // Needed because connectFixedPorts leaves the audio ports on the shared silence
                // and scratch buffers.
                lilv_instance_connect_port (instance, port, audioBuffers[port]);
            }
        }

        for (const auto& bus : ports.outputBuses)
            for (const auto port : bus.ports)
                lilv_instance_connect_port (instance, port, audioBuffers[port]);

        run (n);

        // Outputs of disabled buses, or beyond the block's channels, are dropped.
        for (size_t b = 0; b < ports.outputBuses.size(); ++b)
        {
            if (! getBus (false, (int) b)->isEnabled())
                continue;
            const auto& bus = ports.outputBuses[b];
            // Writes just this run's span of the buffer, so input samples waiting there for later
            // runs are not overwritten.
            for (size_t c = 0; c < bus.ports.size(); ++c)
                if (const auto index = getChannelIndexInProcessBlockBuffer (false, (int) b, (int) c); index >= 0 && index < channels)
                    std::memcpy (buffer.getWritePointer (index, offset), audioBuffers[bus.ports[c]], bytes);
        }
    }
}

// Resets the atom ports, runs the plugin, then lets the worker finish. Atom buffers must be reset
// before each run, because the plugin overwrites the header of an output and an input would
// otherwise repeat its old events.
void Lv2PluginInstance::run (int numSamples)
{
    for (const auto& port : ports.ports)
    {
        if (port.kind != Lv2Ports::Kind::atom)
            continue;

        auto& storage = atomBuffers[port.index];
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (storage.data());
        const auto capacity = (uint32_t) (storage.size() * sizeof (uint64_t));

        if (! port.isInput)
        {
            // An output tells the plugin how much room it has.
            sequence->atom.type = chunkType;
            // An atom's size leaves out its own 8-byte header, so a buffer of 8192 bytes offers
            // 8184.
            sequence->atom.size = capacity - (uint32_t) sizeof (LV2_Atom);
            continue;
        }

        sequence->atom.type = sequenceType;
        // An empty sequence still counts its 8-byte body header, which holds the unit and the
        // padding.
        sequence->atom.size = sizeof (LV2_Atom_Sequence_Body);
        sequence->body.unit = 0;
        sequence->body.pad = 0;

        // What a UI sent since the last run, all at the run's first frame.
        auto& pending = pendingUiEvents[port.index];
        // Atoms lie back to back in the queue, so each one's size leads to the next.
        for (size_t at = 0; at + sizeof (LV2_Atom) <= pending.size();)
        {
            const auto* atom = reinterpret_cast<const LV2_Atom*> (pending.data() + at);
            const auto atomBytes = (uint32_t) sizeof (LV2_Atom) + atom->size;
            // An event adds an 8-byte time stamp and is padded to 8 bytes. An atom with a 20-byte
            // body takes 28 bytes in the queue and 40 in the sequence, whose size grows from 8 to
            // 48.
            const auto eventBytes = (uint32_t) lv2_atom_pad_size ((uint32_t) sizeof (LV2_Atom_Event) + atom->size);
            // Once an event does not fit, it and those after it are dropped by the clear below.
            if (sizeof (LV2_Atom) + lv2_atom_pad_size (sequence->atom.size) + eventBytes > capacity)
                break;

            auto* event = reinterpret_cast<LV2_Atom_Event*> (reinterpret_cast<uint8_t*> (sequence) + sizeof (LV2_Atom)
                                                             + lv2_atom_pad_size (sequence->atom.size));
            event->time.frames = 0;
            std::memcpy (&event->body, atom, atomBytes);
            sequence->atom.size += eventBytes;
            at += atomBytes;
        }
        pending.clear();
    }

    lilv_instance_run (instance, (uint32_t) numSamples);
    features->worker.finishRun();

    // The latency the host compensates changes only between blocks (see prepareToPlay).
    if (numSamples > 0 && ports.latencyPort.has_value())
        if (const auto reported = controlValues[*ports.latencyPort]; std::isfinite (reported) && reported >= 0.0f)
            latencyLastRun = juce::roundToInt (reported);
}

// Takes two kinds of message: a float for an input control port under protocol 0, and an atom for
// an input atom port under the event transfer protocol. Anything else is ignored without a sign to
// the caller.
void Lv2PluginInstance::writeFromUi (std::uint32_t portIndex, std::uint32_t bufferSize, std::uint32_t protocol, const void* buffer)
{
    if (portIndex >= ports.ports.size() || buffer == nullptr)
        return;

    const auto& port = ports.ports[portIndex];
    if (protocol == 0 && port.kind == Lv2Ports::Kind::control && port.isInput && bufferSize == sizeof (float))
    {
        // The port is connected to this very float, so the plugin reads the new value at its next
        // run.
        controlValues[portIndex] = *static_cast<const float*> (buffer);
        return;
    }

    if (protocol == eventTransfer && port.kind == Lv2Ports::Kind::atom && port.isInput && bufferSize >= sizeof (LV2_Atom))
    {
        const auto* atom = static_cast<const LV2_Atom*> (buffer);
        auto& pending = pendingUiEvents[portIndex];
        // The size the atom declares must lie within the buffer handed over. The limit counts the
        // whole buffer: with 65000 bytes waiting, one of 600 would pass 65536 and is dropped
        // whole.
        if (sizeof (LV2_Atom) + atom->size > bufferSize || pending.size() + bufferSize > maximumPendingUiBytes)
            return;
        const auto* bytes = static_cast<const uint8_t*> (buffer);
        // Bytes after the atom's end are left out, as run expects the next atom to start right
        // there.
        pending.insert (pending.end(), bytes, bytes + sizeof (LV2_Atom) + atom->size);
    }
}

// Output control ports give what the plugin last wrote. An index past the end gives zero.
float Lv2PluginInstance::getControlValue (std::uint32_t portIndex)
{
    return portIndex < controlValues.size() ? controlValues[portIndex] : 0.0f;
}

// Decided from metadata, so no editor is made to find out.
bool Lv2PluginInstance::hasEditor() const
{
    return editors.canShow != nullptr && editors.canShow (*world->world, plugin);
}

juce::AudioProcessorEditor* Lv2PluginInstance::createEditor()
{
    // The instance is passed twice, once as the processor and once as the link through which the
    // UI reaches the plugin.
    return editors.create != nullptr ? editors.create (*this, *this) : nullptr;
}

void Lv2PluginInstance::getStateInformation (juce::MemoryBlock& destination)
{
    destination = state.save (*instance, description.fileOrIdentifier + "/savedState");
}

void Lv2PluginInstance::setStateInformation (const void* data, int size)
{
    if (data == nullptr || size <= 0)
        return;

    // The log is the only sign of refused data, as this method returns nothing.
    if (! state.restore (*instance, juce::MemoryBlock (data, (size_t) size)))
        juce::Logger::writeToLog ("Ignored a state of " + description.name + " that is not an LV2 state");
}

} // namespace Brisant4
