// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "websocket/MessageFormats.h"

#include <cstdint>
#include <optional>

namespace brisant {

// The bytes a client message's payload must hold before its handler may read it: the fixed part
// of its layout and the samples its counts announce. Nothing when a count is out of range (a
// negative count, a stream of frames without channels, or a size that does not fit 64 bits).
// A payload too short for the fixed part gives that part's size, so that the caller's one
// comparison refuses it before any count is read. Pure; any thread.
std::optional<std::uint64_t> requiredPayloadBytes(std::uint32_t type, const std::uint8_t* payload, std::uint64_t payloadSize);

}  // namespace brisant
