// SPDX-License-Identifier: GPL-3.0-or-later
// A minimal LV2 host on lilv alone, the reference the host's LV2 processing is measured against:
// urid, options and buf-size features, a worker that runs its work at once, 512-frame runs, one
// activation, 64-byte aligned buffers. Audio input port k (in port order, side chains left out)
// reads channel k of the input, channel 0 where the input has fewer channels; side-chain inputs
// get silence; every audio output is written. Its latency is read after the
// first run, as simple hosts do.
//
//   lv2-reference-host PLUGIN_URI IN.f32 CHANNELS FRAMES OUT.f32
//
// IN.f32 holds CHANNELS planar float channels of FRAMES frames; OUT.f32 receives one planar
// channel of FRAMES frames per audio output. The standard output gets "latency L outputs N".
//
//   lv2-reference-host --list
//
// prints "URI MAIN_AUDIO_INPUTS AUDIO_OUTPUTS LIBRARY" for every installed plugin (side-chain
// inputs not counted).
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// A side-chain input: marked as one, or in a group that is the side chain of another.
bool isSideChain (LilvWorld* world, const LilvPlugin* plugin, const LilvPort* port)
{
    LilvNode* property = lilv_new_uri (world, LV2_CORE_PREFIX "isSideChain");
    LilvNode* groupPredicate = lilv_new_uri (world, LV2_PORT_GROUPS__group);
    LilvNode* sideChainOf = lilv_new_uri (world, LV2_PORT_GROUPS__sideChainOf);
    bool result = lilv_port_has_property (plugin, port, property);
    // A port without a group gives null here, and a group without the sideChainOf predicate gives
    // null below; in both cases only the port property decides.
    if (LilvNode* group = lilv_port_get (plugin, port, groupPredicate))
    {
        if (LilvNode* main = lilv_world_get (world, group, sideChainOf, nullptr))
        {
            result = true;
            lilv_node_free (main);
        }
        lilv_node_free (group);
    }
    lilv_node_free (property);
    lilv_node_free (groupPredicate);
    lilv_node_free (sideChainOf);
    return result;
}

// Sizes the port buffers, is announced to the plugin as the maximum block length, and caps each
// run, so these three must stay equal.
constexpr uint32_t block = 512;
constexpr double rate = 44100.0;

std::map<std::string, LV2_URID> ids;
std::vector<std::string> names;

// Ids start at 1 because LV2 reserves 0 for "no URID". The first URI gets 1 and lands in names[0];
// asking for it again finds the entry and returns 1 without adding a name. The id is thus the
// name's position plus one, which unmap relies on.
LV2_URID map (LV2_URID_Map_Handle, const char* uri)
{
    const auto [it, added] = ids.try_emplace (uri, (LV2_URID) names.size() + 1);
    if (added)
        names.push_back (uri);
    return it->second;
}

// Id 0 and ids not yet given out yield null.
const char* unmap (LV2_URID_Unmap_Handle, LV2_URID urid) { return urid >= 1 && urid <= names.size() ? names[urid - 1].c_str() : nullptr; }

// The handle and interface exist only once the plugin is instantiated; until then the null
// interface makes schedule refuse jobs.
struct Worker
{
    LV2_Handle handle = nullptr;
    const LV2_Worker_Interface* interface = nullptr;
    std::vector<std::vector<uint8_t>> responses;
};

// Copies the bytes, since the plugin's data need only last for this call while delivery waits
// until the run is over.
LV2_Worker_Status respond (LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
{
    auto* bytes = static_cast<const uint8_t*> (data);
    static_cast<Worker*> (handle)->responses.emplace_back (bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status schedule (LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
{
    auto& worker = *static_cast<Worker*> (handle);
    if (worker.interface == nullptr)
        return LV2_WORKER_ERR_UNKNOWN;
    // The worker itself goes along as the respond handle, which is how respond finds the queue to
    // append to.
    return worker.interface->work (worker.handle, respond, &worker, size, data);
}

} // namespace

int list()
{
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all (world);
    LilvNode* audio = lilv_new_uri (world, LV2_CORE__AudioPort);
    LilvNode* input = lilv_new_uri (world, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri (world, LV2_CORE__OutputPort);
    const auto* plugins = lilv_world_get_all_plugins (world);
    LILV_FOREACH (plugins, it, plugins)
    {
        const auto* plugin = lilv_plugins_get (plugins, it);
        uint32_t mainInputs = 0;
        for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            // Counts the same ports main later feeds with input channels, so a caller can size its
            // input file from this number.
            if (lilv_port_is_a (plugin, port, audio) && lilv_port_is_a (plugin, port, input) && ! isSideChain (world, plugin, port))
                ++mainInputs;
        }
        // The parsed path is a new string that must be released with lilv_free.
        char* library = lilv_file_uri_parse (lilv_node_as_uri (lilv_plugin_get_library_uri (plugin)), nullptr);
        // The class list ends with null, and a port must be in all classes listed, so this counts
        // ports that are both audio and output.
        std::printf ("%s %u %u %s\n", lilv_node_as_uri (lilv_plugin_get_uri (plugin)),
                     mainInputs, lilv_plugin_get_num_ports_of_class (plugin, audio, output, nullptr), library);
        lilv_free (library);
    }
    lilv_world_free (world);
    return 0;
}

// Exit codes: 0 on success, 2 for wrong arguments or a failed file read or write, 3 when the
// plugin is not installed, 4 when it cannot be instantiated.
int main (int argc, char** argv)
{
    if (argc == 2 && std::strcmp (argv[1], "--list") == 0)
        return list();
    if (argc != 6)
    {
        std::fprintf (stderr, "usage: %s PLUGIN_URI IN.f32 CHANNELS FRAMES OUT.f32\n", argv[0]);
        return 2;
    }
    const auto channels = (uint32_t) std::atoi (argv[3]);
    const auto frames = (uint32_t) std::atoi (argv[4]);
    // Planar layout: channel c starts at c * frames. The cast makes the product size_t, so it does
    // not wrap at 32 bits.
    std::vector<float> input ((size_t) channels * frames);
    // A file shorter than channels * frames floats is refused; extra data after that is ignored.
    if (auto* file = std::fopen (argv[2], "rb"); file == nullptr || std::fread (input.data(), sizeof (float), input.size(), file) != input.size())
        return 2;

    LilvWorld* world = lilv_world_new();
    lilv_world_load_all (world);
    LilvNode* uri = lilv_new_uri (world, argv[1]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
    if (plugin == nullptr)
        return 3;

    LV2_URID_Map mapData { nullptr, map };
    LV2_URID_Unmap unmapData { nullptr, unmap };
    // The options below hold pointers to these variables, so they must live as long as the plugin
    // may read them. The minimum is 0 because the last run can be shorter than a block.
    int32_t minimum = 0, maximum = block, nominal = block, sequenceSize = 8192;
    float sampleRate = (float) rate;
    const LV2_URID intType = map (nullptr, LV2_ATOM__Int);
    // Each size of 4 is that of the int32_t or float pointed to. The entry with a zero key and
    // null value ends the array.
    LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, map (nullptr, LV2_BUF_SIZE__minBlockLength), 4, intType, &minimum },
        { LV2_OPTIONS_INSTANCE, 0, map (nullptr, LV2_BUF_SIZE__maxBlockLength), 4, intType, &maximum },
        { LV2_OPTIONS_INSTANCE, 0, map (nullptr, LV2_BUF_SIZE__nominalBlockLength), 4, intType, &nominal },
        { LV2_OPTIONS_INSTANCE, 0, map (nullptr, LV2_BUF_SIZE__sequenceSize), 4, intType, &sequenceSize },
        { LV2_OPTIONS_INSTANCE, 0, map (nullptr, LV2_PARAMETERS__sampleRate), 4, map (nullptr, LV2_ATOM__Float), &sampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    Worker worker;
    LV2_Worker_Schedule scheduleData { &worker, schedule };
    LV2_Feature features[] = { { LV2_URID__map, &mapData }, { LV2_URID__unmap, &unmapData }, { LV2_OPTIONS__options, options },
                               { LV2_BUF_SIZE__boundedBlockLength, nullptr }, { LV2_WORKER__schedule, &scheduleData } };
    // The list needs its closing null, as no count is passed.
    const LV2_Feature* featureList[] = { &features[0], &features[1], &features[2], &features[3], &features[4], nullptr };

    LilvInstance* instance = lilv_plugin_instantiate (plugin, rate, featureList);
    if (instance == nullptr)
        return 4;
    // The feature was handed over before the instance existed, so the worker is completed here.
    // Plugins without the worker extension leave the interface null.
    worker.handle = lilv_instance_get_handle (instance);
    worker.interface = static_cast<const LV2_Worker_Interface*> (lilv_instance_get_extension_data (instance, LV2_WORKER__interface));

    const auto count = lilv_plugin_get_num_ports (plugin);
    std::vector<float> minima (count), maxima (count), defaults (count), controls (count, 0.0f);
    lilv_plugin_get_port_ranges_float (plugin, minima.data(), maxima.data(), defaults.data());
    const auto node = [&] (const char* text) { return lilv_new_uri (world, text); };
    LilvNode *audio = node (LV2_CORE__AudioPort), *control = node (LV2_CORE__ControlPort), *cv = node (LV2_CORE__CVPort),
             *atom = node (LV2_ATOM__AtomPort), *inputClass = node (LV2_CORE__InputPort), *latency = node (LV2_CORE__latency),
             *reports = node (LV2_CORE__reportsLatency), *designation = node (LV2_CORE__designation),
             *minimumSize = node (LV2_RESIZE_PORT__minimumSize);

    // One buffer per port of whatever kind, so port indices can be used directly. Inputs and
    // outputs never share memory, which also suits plugins that cannot process in place.
    std::vector<float*> buffers (count);
    for (auto& buffer : buffers)
    {
        // aligned_alloc wants a size that is a multiple of the alignment: 512 * 4 = 2048 bytes, or
        // 32 * 64.
        buffer = static_cast<float*> (std::aligned_alloc (64, block * sizeof (float)));
        std::memset (buffer, 0, block * sizeof (float));
    }
    // Elements of 64 bits give atom data the 8-byte alignment it requires. The vector stays empty
    // for ports that are not atom ports, which the run loop uses to skip them.
    std::vector<std::vector<uint64_t>> atoms (count);
    std::vector<uint32_t> audioInputs, audioOutputs; // side-chain inputs keep their silence
    int latencyPort = -1;
    for (uint32_t i = 0; i < count; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        const bool isInput = lilv_port_is_a (plugin, port, inputClass);
        if (lilv_port_is_a (plugin, port, audio))
        {
            if (! isInput)
                audioOutputs.push_back (i);
            else if (! isSideChain (world, plugin, port))
                audioInputs.push_back (i);
        }
        if (lilv_port_is_a (plugin, port, control))
        {
            // Ranges missing from the metadata come back as NaN. A port with no default but a
            // minimum of 0.5 starts at 0.5; with neither it starts at 0.
            controls[i] = ! std::isnan (defaults[i]) ? defaults[i] : ! std::isnan (minima[i]) ? minima[i] : 0.0f;
            LilvNode* designated = lilv_port_get (plugin, port, designation);
            // Either the port property or the designation marks a latency output. If several ports
            // qualify, the last one counts.
            if (! isInput && (lilv_port_has_property (plugin, port, reports) || (designated && lilv_node_equals (designated, latency))))
                latencyPort = (int) i;
            lilv_node_free (designated);
            // The plugin keeps this address, so controls must not be resized from here on.
            lilv_instance_connect_port (instance, i, &controls[i]);
        }
        else if (lilv_port_is_a (plugin, port, cv) || lilv_port_is_a (plugin, port, audio))
        {
            lilv_instance_connect_port (instance, i, buffers[i]);
        }
        else if (lilv_port_is_a (plugin, port, atom))
        {
            LilvNode* size = lilv_port_get (plugin, port, minimumSize);
            // At least the 8192 bytes announced as sequence size, more if the port asks for it.
            // The next step rounds up to whole 8-byte elements: 8193 bytes become 1025 elements,
            // or 8200 bytes.
            const auto bytes = std::max<uint32_t> (8192, size && lilv_node_is_int (size) ? (uint32_t) lilv_node_as_int (size) : 0);
            lilv_node_free (size);
            atoms[i].assign ((bytes + 7) / 8, 0);
            lilv_instance_connect_port (instance, i, atoms[i].data());
        }
        else
        {
            lilv_instance_connect_port (instance, i, nullptr);
        }
    }

    const auto sequenceType = map (nullptr, LV2_ATOM__Sequence), chunkType = map (nullptr, LV2_ATOM__Chunk);
    std::vector<float> output (audioOutputs.size() * (size_t) frames, 0.0f);
    lilv_instance_activate (instance);
    for (uint32_t start = 0; start < frames; start += block)
    {
        // 1000 frames give runs of 512 and 488.
        const auto n = std::min (block, frames - start);
        for (size_t k = 0; k < audioInputs.size(); ++k)
        {
            // A stereo plugin fed a mono file reads channel 0 on both inputs.
            const auto channel = k < channels ? k : 0;
            std::memcpy (buffers[audioInputs[k]], &input[(size_t) channel * frames + start], n * sizeof (float));
        }
        // Repeated before each run, because a plugin overwrites the header of an output port with
        // what it wrote, and the next run needs the capacity there again.
        for (uint32_t i = 0; i < count; ++i)
        {
            if (atoms[i].empty())
                continue;
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (atoms[i].data());
            const bool isInput = lilv_port_is_a (plugin, lilv_plugin_get_port_by_index (plugin, i), inputClass);
            sequence->atom.type = isInput ? sequenceType : chunkType;
            // Atom sizes leave out the 8-byte atom header. An empty input sequence therefore has
            // just its 8-byte body; an output of 8192 bytes announces 8184 as free space.
            sequence->atom.size = isInput ? (uint32_t) sizeof (LV2_Atom_Sequence_Body) : (uint32_t) (atoms[i].size() * 8 - sizeof (LV2_Atom));
            sequence->body = { 0, 0 };
        }
        lilv_instance_run (instance, n);
        // Responses go to the plugin after the run and before end_run, as the worker extension
        // orders them. end_run is optional, hence its own null check.
        if (worker.interface != nullptr)
        {
            for (auto& response : worker.responses)
                worker.interface->work_response (worker.handle, (uint32_t) response.size(), response.data());
            worker.responses.clear();
            if (worker.interface->end_run != nullptr)
                worker.interface->end_run (worker.handle);
        }
        // Copied out at once, since the next run reuses the same buffers. Output k starts at k *
        // frames, as in the input.
        for (size_t k = 0; k < audioOutputs.size(); ++k)
            std::memcpy (&output[k * frames + start], buffers[audioOutputs[k]], n * sizeof (float));
    }
    lilv_instance_deactivate (instance);

    auto* file = std::fopen (argv[5], "wb");
    if (file == nullptr || std::fwrite (output.data(), sizeof (float), output.size(), file) != output.size())
        return 2;
    std::fclose (file);
    // The control holds what the plugin left there in the last run, rounded to the nearest whole
    // frame: 63.6 prints as 64. Without a latency port the result is 0.
    std::printf ("latency %d outputs %zu\n", latencyPort >= 0 ? (int) std::lround (controls[(size_t) latencyPort]) : 0,
                 audioOutputs.size());
    // The instance goes before the world, which owns the plugin data it was made from.
    lilv_instance_free (instance);
    lilv_world_free (world);
    return 0;
}
