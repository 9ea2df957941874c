// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include <cstdint>
#include <vector>

namespace Brisant4
{

// What an LV2 plugin's editor needs of the plugin instance it shows: the plugin as lilv knows it,
// the features a UI shares with the instance (the same URID map above all), and the two ways
// between them: port writes from the UI, port values for the UI. The instance implements it; the
// editor (Lv2Editor) never outlives it. Message thread.
class Lv2EditorLink
{
public:
    virtual ~Lv2EditorLink() = default;

    // The world the plugin was found in, and the plugin; both outlive the editor.
    virtual LilvWorld& getLilvWorld() = 0;
    virtual const LilvPlugin& getLilvPlugin() = 0;

    // Features given to the instance that its UI shares: urid map and unmap, options, log.
    virtual std::vector<const LV2_Feature*> getUiFeatures() = 0;

    // The running instance, for UIs that ask for instance or data access; null when there is none.
    virtual LV2_Handle getInstanceHandle() = 0;
    virtual const LV2_Descriptor* getInstanceDescriptor() = 0;

    // A UI writes a port: protocol 0 is a control value (one float), otherwise an atom of the
    // given URID protocol (atom:eventTransfer).
    virtual void writeFromUi (std::uint32_t portIndex, std::uint32_t bufferSize, std::uint32_t protocol, const void* buffer) = 0;

    // The current value of a control port (input or output), which the editor sends to its UI
    // whenever it changes.
    virtual float getControlValue (std::uint32_t portIndex) = 0;
};

} // namespace Brisant4
