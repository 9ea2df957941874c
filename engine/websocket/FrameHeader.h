// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstring>

namespace brisant {

// The 32-byte header that starts every WebSocket message except the heartbeat.
#pragma pack(push, 1)
struct FrameHeader {
    char magic[4];
    std::uint32_t headerSize;
    std::uint32_t type;
    std::uint32_t reserved0;
    std::uint32_t timestamp;
    std::uint32_t reserved1;
    std::uint32_t reserved2;
    std::uint32_t payloadSize;
};
#pragma pack(pop)
static_assert(sizeof(FrameHeader) == 32);

inline constexpr char kFrameMagic[4] = {'K', 'I', 'V', 'O'};

// Builds the header the engine writes: magic, size 32, the type, the fixed words 1/0/1 and the
// low 32 bits of the system time in 100-ns units since 1970.
FrameHeader makeFrameHeader(std::uint32_t type, std::uint32_t payloadSize);

}  // namespace brisant
