// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/lv2/Lv2Features.h"
#include "host/lv2/Lv2Ports.h"

#include <juce_core/juce_core.h>

#include <lilv/lilv.h>

#include <vector>

namespace Brisant4
{

// The state of one LV2 instance as text: lilv's Turtle state of its control input values and
// the plugin's own state (the state extension), POD and portable, as JUCE's LV2 format wrote it,
// so texts stored with that format restore. Works on the instance's control values. Message
// thread.
class Lv2State
{
public:
    Lv2State (LilvWorld& world, const LilvPlugin& plugin, const Lv2Ports& ports, std::vector<float>& controlValues,
              Lv2Features& features);

    // The state under the subject given (hosts of this system use <plugin URI>/savedState).
    juce::MemoryBlock save (LilvInstance& instance, const juce::String& subject);
    // False when the text is not an LV2 state.
    bool restore (LilvInstance& instance, const juce::MemoryBlock& text);
    void restore (LilvInstance& instance, const LilvState& state);

private:
    static const void* valueOf (const char* symbol, void* self, uint32_t* size, uint32_t* type);
    static void setValue (const char* symbol, void* self, const void* value, uint32_t size, uint32_t type);
    float* controlInput (const char* symbol);

    LilvWorld& world;
    const LilvPlugin& plugin;
    const Lv2Ports& ports;
    std::vector<float>& controlValues;
    Lv2Features& features;
    LV2_URID floatType, doubleType, intType, longType;
};

} // namespace Brisant4
