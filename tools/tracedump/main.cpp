// SPDX-License-Identifier: GPL-3.0-or-later
// tracedump: follows one of the engine's trace rings and prints every record written from now on,
// as a readable line or as CSV, until it is interrupted.
#include "HelpText.h"
#include "PlotCommand.h"

#include "core/TraceRecords.h"
#include "core/TraceRing.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace brisant;

// Follows one trace ring live and prints each new record as text or CSV. main() first handles
// --plot, --help and --version, then looks the ring name up in kRings, whose entry supplies the
// file name, the record size and the kind. It maps the ring file read-only and polls writeIndex();
// formatRecord() copies each new record out of the mapping and turns it into a line. The only
// state carried between polls is the index of the next record to print.
enum class RingKind { PaCallback, WsSrc, WsSink };

struct RingInfo {
    RingKind kind;
    const char* argument;
    const char* fileName;
    std::size_t recordSize;
};

// The name is matched exactly against the first argument. The record size must belong to the same
// type that formatRecord() reads for the kind, because it also locates the index in the file.
constexpr RingInfo kRings[] = {
    {RingKind::PaCallback, "PaCallback", kPaCallbackRingFile, sizeof(PaCallbackRecord)},
    {RingKind::WsSrc, "WsSrc", kWsSrcRingFile, sizeof(WsSrcRecord)},
    {RingKind::WsSink, "WsSink", kWsSinkRingFile, sizeof(WsSinkRecord)},
};

const char* sendingStatusText(std::int32_t status)
{
    switch (status) {
    case 1:
        return "Succeed";
    case 2:
        return "Dropped";
    // Every value other than 1 and 2 ends up here, including 0.
    default:
        return "Backpressure";
    }
}

template <typename Record>
Record recordAt(const std::uint8_t* base, std::uint64_t index)
{
    Record record;
    // Copying the bytes needs no alignment from the mapping and leaves a private record that the
    // writer can no longer change. The index must already be masked, as it is not checked here.
    std::memcpy(&record, base + index * sizeof(Record), sizeof(Record));
    return record;
}

// The record fields are packed; each is copied into a plain value before formatting.
std::string formatRecord(RingKind kind, const std::uint8_t* base, std::uint64_t index, bool csv)
{
    switch (kind) {
    case RingKind::PaCallback: {
        const auto r = recordAt<PaCallbackRecord>(base, index);
        // fmt takes its arguments by reference, which cannot bind to packed fields, so the plain
        // copies are required.
        const double adc = r.paTimeAdc, cur = r.paTimeCur, dac = r.paTimeDac;
        const std::int64_t start = r.timeRealStart, end = r.timeRealEnd;
        const std::uint64_t frames = r.numFrames, iirbc = r.IIRbc, iorbc = r.IORbc, iiws = r.IIWs, oorbc = r.OORbc;
        const bool prefilling = r.isPrefilling != 0;
        // The CSV columns have no header, so their order is the only thing that tells them apart;
        // scripts reading them depend on it.
        if (csv)
            return fmt::format("{:.4f}, {:.4f}, {:.4f}, {}, {}, {}, {}, {}, {}, {}, {}", adc, cur, dac, start, end, frames, iirbc,
                               iorbc, iiws, oorbc, prefilling);
        return fmt::format("[Debug PaCallback] paTimeAdc={:.3f}, paTimeCur={:.3f}, paTimeDac={:.3f}, timeRealStart={}, "
                           "timeRealEnd={}, numFrames={}, IIRbc={}, IORbc={}, IIWs={}, OORbc={}, isPrefilling={}",
                           adc, cur, dac, start, end, frames, iirbc, iorbc, iiws, oorbc, prefilling);
    }
    case RingKind::WsSrc: {
        const auto r = recordAt<WsSrcRecord>(base, index);
        const std::int64_t start = r.timeRealStart, end = r.timeRealEnd;
        const std::uint64_t frames = r.numFrames;
        const char* status = sendingStatusText(r.sendingStatus);
        if (csv)
            return fmt::format("{}, {}, {}, {}", start, end, frames, status);
        return fmt::format("[Debug PaCallback] timeRealStart={}, timeRealEnd={}, numFrames={}, sendingStatus={}", start, end,
                           frames, status);
    }
    case RingKind::WsSink: {
        const auto r = recordAt<WsSinkRecord>(base, index);
        const std::int64_t start = r.timeRealStart, end = r.timeRealEnd;
        const std::uint64_t received = r.numFramesRecv, put = r.numFramesPut;
        if (csv)
            return fmt::format("{}, {}, {}, {}", start, end, received, put);
        return fmt::format("[Debug PaCallback] timeRealStart={}, timeRealEnd={}, numFramesRecv={}, numFramesPut={}", start, end,
                           received, put);
    }
    }
    // Each case returns, so this is reached only by a value outside the enum.
    return {};
}

// The acquire load keeps the record reads that follow from being moved ahead of it.
std::uint64_t writeIndex(const std::uint8_t* base, std::size_t recordSize)
{
    // The mapping is read-only; an acquire load never writes.
    auto* index = reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(base + traceIndexOffset(recordSize)));
    // A damaged index must not lead the reader outside the record area.
    return std::atomic_ref<std::uint64_t>(*index).load(std::memory_order_acquire) & kTraceIndexMask;
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before the ring lookup, which would reject --plot as an unknown name.
    if (argc > 1 && std::string_view(argv[1]) == "--plot")
        return brisant::runPlotCommand(argc, argv);
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "--version")) {
        std::fputs(std::string_view(argv[1]) == "--help" ? brisant::tracedumpHelpText() : brisant::tracedumpVersionText(),
                   stdout);
        // Output is buffered, so a full disk or closed target may show only at the flush; it then
        // becomes exit code 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 2) {
        std::fputs("Usage:\n\t[program-name] PaCallback|WsSrc [toCsv] [> file.csv]\n", stderr);
        return 1;
    }
    const bool csv = argc > 2 && std::string_view(argv[2]) == "toCsv";

    const RingInfo* ring = nullptr;
    for (const auto& candidate : kRings) {
        if (std::string_view(argv[1]) == candidate.argument)
            ring = &candidate;
    }
    if (ring == nullptr) {
        fmt::print(stderr, "Logger {} not found. Please use \"PaCallback\" or \"WsSrc\" or \"WsSink\"\n", argv[1]);
        return 1;
    }

    const std::string path = traceRingPath(ring->fileName);
    struct stat info {};
    // Taken before open(), whose O_CREAT would create a missing file. A missing and an empty file
    // both give 0 and end the program quietly below.
    const std::size_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || size == 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    const std::size_t needed = traceFileSize(ring->recordSize);
    // Must come before the mapping is used: touching a page wholly beyond the end of the file
    // raises SIGBUS.
    if (size < needed) {
        fmt::print(stderr, "Trace file {} holds {} bytes, fewer than the {} bytes of its ring; nothing to read.\n", path, size,
                   needed);
        ::close(fd);
        return 0;
    }
    // The mapping stays valid after the descriptor is closed. MAP_SHARED lets the engine's later
    // writes show up in it.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        return 0;
    const auto* base = static_cast<const std::uint8_t*>(mapping);

    // Starting at the current write position skips the records already in the ring.
    std::uint64_t next = writeIndex(base, ring->recordSize);
    for (;;) {
        // The index is read again for each record, so records that arrive while printing are
        // handled before the next sleep. Equal indexes mean that nothing new is waiting.
        while (next != writeIndex(base, ring->recordSize)) {
            fmt::print("{}\n", formatRecord(ring->kind, base, next, csv));
            // Without this, output sent to a file or pipe would wait in the buffer, and an
            // interrupt would lose it.
            std::fflush(stdout);
            // Wraps at the end of the ring: after the slot equal to the mask comes slot 0.
            next = (next + 1) & kTraceIndexMask;
        }
        // Nothing signals a new record, so the ring is polled; the pause keeps an idle ring from
        // using a whole processor core.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
