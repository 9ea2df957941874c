#pragma once

#include <cstdint>
#include <memory>

namespace brisant {

// Interleaved float32 samples on the heap. Resizing to another shape replaces the block with a
// new, uninitialised one; resizing to the same shape keeps it.
class SampleBlock {
public:
    SampleBlock() = default;
    SampleBlock(std::int32_t channels, std::int32_t frames) { resize(channels, frames); }

    void resize(std::int32_t newChannels, std::int32_t newFrames)
    {
        if (newChannels == channels && newFrames == frames && (samples || newChannels * newFrames == 0))
            return;
        channels = newChannels > 0 ? newChannels : 0;
        frames = newFrames > 0 ? newFrames : 0;
        const auto count = static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames);
        samples.reset(count > 0 ? new float[count] : nullptr);
    }

    float* data() { return samples.get(); }
    const float* data() const { return samples.get(); }

    std::int32_t channels = 0;
    std::int32_t frames = 0;

private:
    std::unique_ptr<float[]> samples;
};

}  // namespace brisant
