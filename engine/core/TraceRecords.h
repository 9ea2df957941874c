// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

// Record layouts of the three trace rings, shared by the engine (writer) and tracedump (reader).
namespace brisant {

inline constexpr std::size_t kTraceRecordCount = 2048;
inline constexpr std::uint64_t kTraceIndexMask = 0x7FF;

inline constexpr const char* kPaCallbackRingFile = "com.quorvel.tarnel-debug-pacallback";
inline constexpr const char* kWsSrcRingFile = "com.quorvel.tarnel-debug-wssrc";
inline constexpr const char* kWsSinkRingFile = "com.quorvel.tarnel-debug-wssink";

#pragma pack(push, 1)
struct PaCallbackRecord {
    double paTimeAdc;
    double paTimeCur;
    double paTimeDac;
    std::int64_t timeRealStart;
    std::int64_t timeRealEnd;
    std::uint64_t numFrames;
    std::uint64_t IIRbc;
    std::uint64_t IORbc;
    std::uint64_t IIWs;
    std::uint64_t OORbc;
    std::uint8_t isPrefilling;
    // In what older readers skip as padding: live playback's converter runs (1) or its audio is
    // copied untouched (0), its frames written to the output and the client frames it holds.
    std::uint8_t isConverting;
    std::uint16_t OOLive;
    std::uint32_t liveFill;
};

struct WsSrcRecord {
    std::int64_t timeRealStart;
    std::int64_t timeRealEnd;
    std::uint64_t numFrames;
    std::int32_t sendingStatus;
    std::uint8_t zero[4];
};

struct WsSinkRecord {
    std::int64_t timeRealStart;
    std::int64_t timeRealEnd;
    std::uint64_t numFramesRecv;
    std::uint64_t numFramesPut;
};
#pragma pack(pop)

static_assert(sizeof(PaCallbackRecord) == 88);
static_assert(sizeof(WsSrcRecord) == 32);
static_assert(sizeof(WsSinkRecord) == 32);

// Byte offset of the u64 write index: it follows the last record.
constexpr std::size_t traceIndexOffset(std::size_t recordSize) { return recordSize * kTraceRecordCount; }
constexpr std::size_t traceFileSize(std::size_t recordSize) { return traceIndexOffset(recordSize) + sizeof(std::uint64_t); }

}  // namespace brisant
