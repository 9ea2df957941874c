// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/lv2/Lv2State.h"

#include <lv2/atom/atom.h>
#include <lv2/state/state.h>

#include <cstring>
#include <string>

namespace Brisant4
{

namespace
{

// Saves and restores an LV2 instance through lilv, which reads and writes the control inputs via
// the static callbacks valueOf and setValue. Both receive this object as their self pointer and
// reach the shared control values through controlInput. Restoring converts four numeric atom types
// to float with read, whose byte copy works at whatever alignment the value has.
template <typename Value>
float read (const void* data)
{
    Value value;
    std::memcpy (&value, data, sizeof (Value));
    return (float) value;
}

} // namespace

// Maps the type URIs once, so the callbacks only compare integers. Save and restore hand lilv the
// same map, which is what makes these ids comparable. The references are kept, so their objects
// must outlive this one.
Lv2State::Lv2State (LilvWorld& world_, const LilvPlugin& plugin_, const Lv2Ports& ports_, std::vector<float>& controlValues_,
                    Lv2Features& features_)
    : world (world_), plugin (plugin_), ports (ports_), controlValues (controlValues_), features (features_),
      floatType (features_.urids.map (LV2_ATOM__Float)),
      doubleType (features_.urids.map (LV2_ATOM__Double)),
      intType (features_.urids.map (LV2_ATOM__Int)),
      longType (features_.urids.map (LV2_ATOM__Long))
{
}

// The pointer aims into controlValues, so that vector needs an entry for each control port's index
// and must not be resized while the pointer is in use. Output and non-control ports yield null
// even when their symbol matches.
float* Lv2State::controlInput (const char* symbol)
{
    for (const auto& port : ports.ports)
        if (port.kind == Lv2Ports::Kind::control && port.isInput && port.symbol == symbol)
            return &controlValues[port.index];
    return nullptr;
}

const void* Lv2State::valueOf (const char* symbol, void* self, uint32_t* size, uint32_t* type)
{
    auto& state = *static_cast<Lv2State*> (self);
    auto* value = state.controlInput (symbol);
    *size = value != nullptr ? sizeof (float) : 0;
    *type = value != nullptr ? state.floatType : 0;
    return value;
}

void Lv2State::setValue (const char* symbol, void* self, const void* value, uint32_t size, uint32_t type)
{
    auto& state = *static_cast<Lv2State*> (self);
    auto* target = state.controlInput (symbol);
    if (target == nullptr || value == nullptr)
        return;

    // Type and size must both match, else the control keeps its value. An Int 3 becomes 3.0f; a
    // Long 16777217 becomes 16777216.0f, as float has 24 bits of precision.
    if (type == state.floatType && size == sizeof (float))
        *target = read<float> (value);
    else if (type == state.doubleType && size == sizeof (double))
        *target = read<double> (value);
    else if (type == state.intType && size == sizeof (int32_t))
        *target = read<int32_t> (value);
    else if (type == state.longType && size == sizeof (int64_t))
        *target = read<int64_t> (value);
}

juce::MemoryBlock Lv2State::save (LilvInstance& instance, const juce::String& subject)
{
    auto& urids = features.urids;
    auto* state = lilv_state_new_from_instance (&plugin, &instance, &urids.mapFeatureData, nullptr, nullptr, nullptr, nullptr,
                                                &Lv2State::valueOf, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                                features.list());
    if (state == nullptr)
        return {};

    char* text = lilv_state_to_string (&world, &urids.mapFeatureData, &urids.unmapFeatureData, state, subject.toRawUTF8(), nullptr);
    lilv_state_free (state);
    // The block copies the text, so lilv's string can be freed next. A null text gives an empty
    // block.
    juce::MemoryBlock result (text, text != nullptr ? std::strlen (text) : 0);
    lilv_free (text);
    return result;
}

bool Lv2State::restore (LilvInstance& instance, const juce::MemoryBlock& text)
{
    // A MemoryBlock carries no terminating zero, which the C string parser needs.
    const std::string terminated (static_cast<const char*> (text.getData()), text.getSize());
    auto* state = lilv_state_new_from_string (&world, &features.urids.mapFeatureData, terminated.c_str());
    if (state == nullptr)
        return false;
    restore (instance, *state);
    lilv_state_free (state);
    return true;
}

// The state stays the caller's; the text overload frees the one it parsed itself.
void Lv2State::restore (LilvInstance& instance, const LilvState& state)
{
    lilv_state_restore (&state, &instance, &Lv2State::setValue, this, 0, features.list());
}

} // namespace Brisant4
