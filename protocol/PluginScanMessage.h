// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace Brisant4
{

// Engine -> host: start a scan of some directories, clear the known plugins, or stop the scan.
class PluginScanMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 20;

    static constexpr std::uint8_t startScan = 0;
    static constexpr std::uint8_t clearList = 1;
    static constexpr std::uint8_t stopScan = 2;

    static constexpr std::uint8_t formatVST3 = 0;
    static constexpr std::uint8_t formatAudioUnit = 2;

    PluginScanMessage() : SerializableMessage (typeId) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    std::uint8_t action = stopScan;
    std::uint8_t format = formatVST3;
    std::vector<juce::String> paths; // directories to scan

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
