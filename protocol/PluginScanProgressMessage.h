// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_core/juce_core.h>

namespace Brisant4
{

// Host -> engine: scan progress, sent periodically while a scan runs.
class PluginScanProgressMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 22;

    PluginScanProgressMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    float progress = 0.0f; // 0.0 to 1.0
    juce::String found;
    juce::String scanning; // the plugin file being scanned

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
