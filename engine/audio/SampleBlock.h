// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace brisant {

// Interleaved float32 samples on the heap. Resizing to another shape replaces the block with a
// new, uninitialised one; resizing to the same shape keeps it. Throws std::bad_alloc when the
// memory is not there.
class SampleBlock {
public:
    SampleBlock() = default;
    SampleBlock(std::int32_t channels, std::int32_t frames) { resize(channels, frames); }

    void resize(std::int32_t newChannels, std::int32_t newFrames)
    {
        if (newChannels == channels && newFrames == frames && (samples || newChannels * newFrames == 0))
            return;
        samples.reset();
        channels = newChannels > 0 ? newChannels : 0;
        frames = newFrames > 0 ? newFrames : 0;
        const auto count = static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames);
        samples.reset(count > 0 ? allocate(count) : nullptr);
    }

    float* data() { return samples.get(); }
    const float* data() const { return samples.get(); }

    std::int32_t channels = 0;
    std::int32_t frames = 0;

private:
    // Minutes of audio fill a block of a hundred megabytes on the WebSocket loop; faulting that
    // in page by page costs most of a second on a loaded machine, in huge pages a few
    // milliseconds. Large blocks therefore ask for huge pages where the kernel offers them.
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    static float* allocate(std::size_t count)
    {
        const std::size_t bytes = count * sizeof(float);
        if (bytes < kHugePage) {
            if (void* memory = std::malloc(bytes))
                return static_cast<float*>(memory);
            throw std::bad_alloc();
        }
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* memory = std::aligned_alloc(kHugePage, rounded);
        if (!memory)
            throw std::bad_alloc();
        madvise(memory, rounded, MADV_HUGEPAGE);  // only advice: without huge pages it still works
        return static_cast<float*>(memory);
    }

    struct Free {
        void operator()(float* memory) const { std::free(memory); }
    };
    std::unique_ptr<float[], Free> samples;
};

}  // namespace brisant
