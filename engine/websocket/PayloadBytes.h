// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "websocket/MessageFormats.h"

#include <cstdint>

namespace brisant {

// What a client message's payload must hold before its handler may read it.
struct PayloadNeed {
    // The fixed part of its layout and the samples its counts announce. A payload too short for
    // the fixed part gives that part's size, so that the caller's one comparison refuses it
    // before any count is read.
    std::uint64_t bytes = 0;
    // Set when the counts announce nothing a payload could hold: what is wrong with them.
    const char* invalidCounts = nullptr;
};

// Pure; any thread.
PayloadNeed requiredPayloadBytes(std::uint32_t type, const std::uint8_t* payload, std::uint64_t payloadSize);

}  // namespace brisant
