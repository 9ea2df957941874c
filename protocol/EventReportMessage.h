// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "protocol/SerializableMessage.h"

namespace Brisant4
{

// Host -> engine: a short notification of a slot event (loading, unloading, editor shown or
// hidden, audio block queued, host connected).
class EventReportMessage : public SerializableMessage
{
public:
    static constexpr std::uint8_t typeId = 2;

    // These numbers travel between processes, so changing one breaks any peer built with the old
    // value. They are not consecutive, and a new event must take a number not yet in use.
    static constexpr std::uint8_t loadStarted = 0;
    static constexpr std::uint8_t loadFinished = 1;
    static constexpr std::uint8_t unloadStarted = 2;
    static constexpr std::uint8_t unloadFinished = 3;
    static constexpr std::uint8_t audioBlockQueued = 6;
    static constexpr std::uint8_t nothingToReport = 7;
    static constexpr std::uint8_t editorShown = 9;
    static constexpr std::uint8_t editorHidden = 10;
    static constexpr std::uint8_t hostConnected = 30;

    // The largest value a byte can hold, which leaves 0 to 254 for real slots.
    static constexpr std::uint8_t noSlot = 255;

    EventReportMessage() : SerializableMessage (typeId) {}
    EventReportMessage (std::uint8_t eventToReport, std::uint8_t slotOfEvent)
        : SerializableMessage (typeId), event (eventToReport), slot (slotOfEvent) {}

    std::size_t getSize() const override;
    void deserialize (const void* data, std::size_t size) override;

    // A default-constructed message reports nothing, for no slot, until deserialize overwrites
    // both fields.
    std::uint8_t event = nothingToReport;
    std::uint8_t slot = noSlot;

private:
    void writeFields (MessageWriter& writer) const override;
};

} // namespace Brisant4
