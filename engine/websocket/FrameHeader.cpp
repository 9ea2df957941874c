// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/FrameHeader.h"

#include <chrono>

namespace brisant {

// Fills the fixed header of one outgoing message from the caller's type and payload size and the
// system clock.
FrameHeader makeFrameHeader(std::uint32_t type, std::uint32_t payloadSize)
{
    using HundredNanoseconds = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto ticks =
        std::chrono::duration_cast<HundredNanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    FrameHeader header{};
    std::memcpy(header.magic, kFrameMagic, sizeof(header.magic));
    header.headerSize = sizeof(FrameHeader);
    header.type = type;
    header.reserved0 = 1;
    // The cast keeps the low 32 bits, so the stamp wraps about every 429.5 seconds (2^32 x 100
    // ns).
    header.timestamp = static_cast<std::uint32_t>(ticks);
    header.reserved1 = 0;
    header.reserved2 = 1;
    header.payloadSize = payloadSize;
    return header;
}

}  // namespace brisant
