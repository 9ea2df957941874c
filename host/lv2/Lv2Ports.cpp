// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/lv2/Lv2Ports.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/resize-port/resize-port.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace Brisant4
{

namespace
{

// Turns a plugin's metadata into a list of ports and, from that, the audio buses the host shows.
// The constructor classifies the ports in index order and notes the latency port and the first
// port that cannot be connected. It then calls busesOf once per direction, which must come last
// because it reads the finished list. There, ports are gathered by group, the groups are put in
// order, and each becomes a bus with a name and a channel layout. Nodes that lilv hands over for
// the caller to free are held in an owning pointer, so early exits leak nothing.
struct NodeDeleter
{
    void operator() (LilvNode* node) const { lilv_node_free (node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

Node uri (LilvWorld& world, const char* value) { return Node (lilv_new_uri (&world, value)); }

// A missing node becomes an empty string, which the code below takes to mean no group, no
// designation or no name.
std::string text (const LilvNode* node)
{
    return node != nullptr && lilv_node_as_string (node) != nullptr ? lilv_node_as_string (node) : std::string();
}

// The speaker a port designation names, where there is a channel type for it.
std::optional<juce::AudioChannelSet::ChannelType> channelOf (const std::string& designation)
{
    using T = juce::AudioChannelSet;
    static const std::map<std::string, T::ChannelType> types {
        { LV2_PORT_GROUPS__left, T::left },
        { LV2_PORT_GROUPS__right, T::right },
        { LV2_PORT_GROUPS__center, T::centre },
        { LV2_PORT_GROUPS__lowFrequencyEffects, T::LFE },
        { LV2_PORT_GROUPS__centerLeft, T::leftCentre },
        { LV2_PORT_GROUPS__centerRight, T::rightCentre },
        { LV2_PORT_GROUPS__sideLeft, T::leftSurroundSide },
        { LV2_PORT_GROUPS__sideRight, T::rightSurroundSide },
        { LV2_PORT_GROUPS__rearLeft, T::leftSurroundRear },
        { LV2_PORT_GROUPS__rearRight, T::rightSurroundRear },
        { LV2_PORT_GROUPS__rearCenter, T::centreSurround },
    };
    // A port without a designation arrives here as an empty string, finds no entry and so names no
    // speaker.
    const auto it = types.find (designation);
    return it != types.end() ? std::optional (it->second) : std::nullopt;
}

} // namespace

Lv2Ports::Lv2Ports (LilvWorld& world, const LilvPlugin& plugin)
{
    const auto audioClass = uri (world, LV2_CORE__AudioPort);
    const auto controlClass = uri (world, LV2_CORE__ControlPort);
    const auto cvClass = uri (world, LV2_CORE__CVPort);
    const auto atomClass = uri (world, LV2_ATOM__AtomPort);
    const auto inputClass = uri (world, LV2_CORE__InputPort);
    const auto optionalProperty = uri (world, LV2_CORE__connectionOptional);
    const auto reportsLatency = uri (world, LV2_CORE__reportsLatency);
    const auto latencyDesignation = uri (world, LV2_CORE__latency);
    const auto designationPredicate = uri (world, LV2_CORE__designation);
    const auto minimumSize = uri (world, LV2_RESIZE_PORT__minimumSize);
    const auto inPlaceBrokenFeature = uri (world, LV2_CORE__inPlaceBroken);

    const auto count = lilv_plugin_get_num_ports (&plugin);
    // lilv writes NaN where a port states no value, which is what the choice of default below
    // tests for.
    std::vector<float> minima (count), maxima (count), defaults (count);
    lilv_plugin_get_port_ranges_float (&plugin, minima.data(), maxima.data(), defaults.data());

    // Entries are added in index order without gaps, so a port's index is also its position in the
    // list. The instance relies on this when it looks ports up by index.
    for (uint32_t i = 0; i < count; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (&plugin, i);
        Port entry { i, Kind::other, lilv_port_is_a (&plugin, port, inputClass.get()),
                     lilv_port_has_property (&plugin, port, optionalProperty.get()),
                     text (lilv_port_get_symbol (&plugin, port)) };

        // The first class that matches decides the kind, and a port that matches none stays of the
        // other kind.
        if (lilv_port_is_a (&plugin, port, audioClass.get()))
            entry.kind = Kind::audio;
        else if (lilv_port_is_a (&plugin, port, controlClass.get()))
            entry.kind = Kind::control;
        else if (lilv_port_is_a (&plugin, port, cvClass.get()))
            entry.kind = Kind::cv;
        else if (lilv_port_is_a (&plugin, port, atomClass.get()))
            entry.kind = Kind::atom;

        // A port with no default and a minimum of 20 starts at 20; with neither it starts at 0. An
        // output counts as the latency port through either the property or the designation, and if
        // several do, the last one is kept.
        if (entry.kind == Kind::control)
        {
            // Without a default, the lowest value the port takes, else zero.
            entry.defaultValue = ! std::isnan (defaults[i]) ? defaults[i] : ! std::isnan (minima[i]) ? minima[i] : 0.0f;

            const Node designation (lilv_port_get (&plugin, port, designationPredicate.get()));
            if (! entry.isInput && (lilv_port_has_property (&plugin, port, reportsLatency.get())
                                    || (designation != nullptr && lilv_node_equals (designation.get(), latencyDesignation.get()))))
                latencyPort = i;
        }

        // A negative size is raised to 0 before the cast, as -1 would otherwise turn into
        // 4294967295. A size that is not an integer is ignored.
        if (entry.kind == Kind::atom)
            if (const Node size { lilv_port_get (&plugin, port, minimumSize.get()) }; size != nullptr && lilv_node_is_int (size.get()))
                entry.minimumBufferBytes = (uint32_t) std::max (0, lilv_node_as_int (size.get()));

        // Only the first such port is named. An optional one does no harm, as it can be left
        // unconnected.
        if (entry.kind == Kind::other && ! entry.optional && unsupported.isEmpty())
            unsupported = "its port \"" + juce::String (entry.symbol) + "\" has a type this host cannot connect";

        ports.push_back (std::move (entry));
    }

    inPlaceBroken = lilv_plugin_has_feature (&plugin, inPlaceBrokenFeature.get());
    inputBuses = busesOf (world, plugin, true);
    outputBuses = busesOf (world, plugin, false);
}

// Builds the buses of one direction. A direction without audio ports gives an empty list.
std::vector<Lv2Ports::Bus> Lv2Ports::busesOf (LilvWorld& world, const LilvPlugin& plugin, bool isInput) const
{
    const auto groupPredicate = uri (world, LV2_PORT_GROUPS__group);
    const auto designationPredicate = uri (world, LV2_CORE__designation);
    const auto mainPredicate = uri (world, isInput ? LV2_PORT_GROUPS__mainInput : LV2_PORT_GROUPS__mainOutput);
    const auto namePredicate = uri (world, "http://www.w3.org/2000/01/rdf-schema#label");
    const auto symbolPredicate = uri (world, LV2_CORE__symbol);
    const auto sideChainProperty = uri (world, LV2_CORE_PREFIX "isSideChain");
    const auto sideChainOf = uri (world, LV2_PORT_GROUPS__sideChainOf);
    static const std::string sideChainKey = "side chain";

    // Group URI ("" for the ungrouped ports) -> its ports, in index order; groups in the order
    // of their first port.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> groups;
    for (const auto& port : ports)
    {
        if (port.kind != Kind::audio || port.isInput != isInput)
            continue;

        const auto* lilvPort = lilv_plugin_get_port_by_index (&plugin, port.index);
        const Node group (lilv_port_get (&plugin, lilvPort, groupPredicate.get()));
        // Ungrouped side-chain inputs form a bus of their own (no URI can be this key).
        auto key = text (group.get());
        // The property counts only for ports without a group. For a grouped port, the group itself
        // says whether it is a side chain.
        if (key.empty() && lilv_port_has_property (&plugin, lilvPort, sideChainProperty.get()))
            key = sideChainKey;
        // A linear search keeps the groups in order of first appearance, where a map would sort
        // them by URI.
        auto it = std::find_if (groups.begin(), groups.end(), [&] (const auto& g) { return g.first == key; });
        if (it == groups.end())
            it = groups.insert (groups.end(), { key, {} });
        it->second.push_back (port.index);
    }

    // Side chains go last, the main group first.
    const auto isSideChain = [&] (const std::string& key)
    {
        if (key == sideChainKey)
            return true;
        const Node group (lilv_new_uri (&world, key.c_str()));
        // The null object matches anything, so this asks whether the group is the side chain of
        // any group at all.
        return key.size() > 0 && lilv_world_ask (&world, group.get(), sideChainOf.get(), nullptr);
    };
    // Stable, so groups on the same side keep their order: a side chain A followed by B and C
    // becomes B, C, A.
    std::stable_partition (groups.begin(), groups.end(), [&] (const auto& g) { return ! isSideChain (g.first); });

    // Moving the main group to the front comes second, so it wins even over the side-chain rule.
    // The others keep the order they were just given.
    const Node mainGroup (lilv_world_get (&world, lilv_plugin_get_uri (&plugin), mainPredicate.get(), nullptr));
    const auto mainKey = text (mainGroup.get());
    if (! mainKey.empty())
        std::stable_partition (groups.begin(), groups.end(), [&] (const auto& g) { return g.first == mainKey; });

    std::vector<Bus> buses;
    for (const auto& [key, members] : groups)
    {
        Bus bus;
        if (key == sideChainKey)
        {
            bus.name = "Sidechain";
        }
        else if (key.empty())
        {
            bus.name = isInput ? "Input" : "Output";
        }
        else
        {
            const Node group (lilv_new_uri (&world, key.c_str()));
            // The label is preferred, then the symbol, then the plain direction name, so a bus is
            // not left nameless.
            Node name (lilv_world_get (&world, group.get(), namePredicate.get(), nullptr));
            if (name == nullptr)
                name.reset (lilv_world_get (&world, group.get(), symbolPredicate.get(), nullptr));
            bus.name = juce::String::fromUTF8 (text (name.get()).c_str());
            if (bus.name.isEmpty())
                bus.name = isInput ? "Input" : "Output";
        }

        // Channels by designation when each port names a different speaker.
        std::vector<juce::AudioChannelSet::ChannelType> speakers;
        // Being a set, it ends up smaller than the list of speakers as soon as one is named twice.
        std::set<juce::AudioChannelSet::ChannelType> distinct;
        for (const auto index : members)
        {
            const Node designation (lilv_port_get (&plugin, lilv_plugin_get_port_by_index (&plugin, index), designationPredicate.get()));
            if (const auto speaker = channelOf (text (designation.get())))
            {
                speakers.push_back (*speaker);
                distinct.insert (*speaker);
            }
        }

        const auto n = (int) members.size();
        // A speaker named twice (x42's xfade: left, right, left, right) makes plain channels.
        const auto duplicates = distinct.size() < speakers.size();
        // A single port is left to the mono case below, whatever speaker it names. If even one
        // port of several lacks a known speaker, the designations are not used.
        if (n > 1 && speakers.size() == members.size() && ! duplicates)
        {
            for (const auto speaker : speakers)
                bus.layout.addChannel (speaker);
            bus.ports.resize (members.size());
            // The channel set orders its channels by type, not by when they were added, so the
            // ports are placed to match. If port 3 is right and port 4 is left, the layout reads
            // left, right and the ports become 4, 3.
            for (size_t i = 0; i < members.size(); ++i)
                bus.ports[(size_t) bus.layout.getChannelIndexForType (speakers[i])] = members[i];
        }
        else
        {
            // Two ports without full designations are taken as stereo, but two that both say left
            // become two discrete channels. Three or more that reach this point are discrete too,
            // in port index order.
            bus.layout = n == 1                    ? juce::AudioChannelSet::mono()
                       : n == 2 && ! duplicates ? juce::AudioChannelSet::stereo()
                                                : juce::AudioChannelSet::discreteChannels (n);
            bus.ports = members;
        }

        buses.push_back (std::move (bus));
    }
    return buses;
}

} // namespace Brisant4
