// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace Brisant4
{

// Host -> engine: every plugin the host knows of, after a scan, a stop or a clear.
class PluginScanResultMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 21;

    PluginScanResultMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t format = 0; // as in PluginScanMessage
    std::vector<juce::PluginDescription> plugins;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
