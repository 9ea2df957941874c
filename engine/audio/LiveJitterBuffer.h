// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisant {

// Live playback audio on its way from the client to the sound card: a lock-free ring of
// interleaved frames at the device rate, filled by the WebSocket loop and drained by the audio
// callback, with the prefill gate that decides when the drained audio is played.
//
// Threads: push, takeOverflowFrames and largestChunk's writer are the loop's (the one
// producer); available, readable, consume, tryStart and markUnderrun are the callback's (the
// one consumer). playing and underruns may be read anywhere. clear runs only while no callback
// can run (the stream is stopped).
//
// The client streams in packets, normally one 20 ms capture tick (882 frames at 44100 Hz, 960 once
// converted to 48000 Hz) at a time. Playback starts (and restarts after running dry) only once target() frames are held:
// the largest packet seen, because the buffer dips by a whole packet before the next one
// arrives; one more tick, so that a packet arriving a full tick late still finds audio; and one
// device period, because the callback takes a period at once. A stream that ran dry and is back
// within a second was late, not finished: each such restart waits for one tick more, up to
// kMaxExtraTicks, until the stream is cleared.
class LiveJitterBuffer {
public:
    static constexpr std::size_t kMaxExtraTicks = 8;

    // rate: the frames per second the ring holds, which sets the 20 ms tick and the second.
    LiveJitterBuffer(std::size_t channels, std::size_t capacityFrames, double rate);

    // Any thread: frames of sourceChannels channels (interleaved, or planar with plane c at
    // samples + c x frames) into out as interleaved frames of channels channels; channels the
    // source lacks repeat its first channel.
    static void interleave(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved,
                           std::size_t channels, float* out);

    // Loop thread. Appends up to frames frames of sourceChannels channels (see interleave).
    // A packet larger than the free space is cut at what fits; the rest is counted as overflow.
    // Returns the frames accepted.
    std::size_t push(const float* samples, std::size_t frames, std::size_t sourceChannels, bool interleaved);
    // Loop thread: the frames cut since the last call.
    std::uint64_t takeOverflowFrames();

    // Callback thread.
    std::size_t available() const;
    // The frames from the read position up to the end of the storage (or of the held frames).
    const float* readable(std::size_t& frames) const;
    void consume(std::size_t frames);
    // Prefill frames for a callback of periodFrames frames.
    std::size_t target(std::size_t periodFrames) const;
    // Once per callback of periodFrames frames while prefilling: starts playing once
    // heldFrames reaches the target. Returns playing().
    bool tryStart(std::size_t heldFrames, std::size_t periodFrames);
    // The stream ran dry while playing: prefill again.
    void markUnderrun();
    // The frames being prefilled (or played since) came back within a second of running dry: the
    // stream was late, not finished.
    bool resumingLate() const { return lateResume; }

    bool playing() const { return isPlaying.load(std::memory_order_relaxed); }
    std::uint64_t underruns() const { return underrunCount.load(std::memory_order_relaxed); }
    std::size_t extraTicks() const { return lateTicks.load(std::memory_order_relaxed); }

    // Stream stopped: drops every frame and prefills again; the counters stay.
    void clear();

    const std::size_t channels;
    const std::size_t capacity;
    const std::size_t tickFrames;    // one 20 ms capture tick
    const std::size_t secondFrames;

private:
    std::vector<float> storage;
    alignas(64) std::atomic<std::uint64_t> written{0};  // frames ever written; the loop publishes
    alignas(64) std::atomic<std::uint64_t> read{0};     // frames ever read; the callback publishes
    std::atomic<std::size_t> largestPacket{0};
    std::atomic<bool> isPlaying{false};
    std::atomic<std::uint64_t> underrunCount{0};
    std::atomic<std::size_t> lateTicks{0};
    bool ranDry = false;             // callback only: prefilling after an underrun...
    std::size_t waitedFrames = 0;    // ...for this long
    bool lateResume = false;         // callback only
    std::uint64_t overflowFrames = 0;  // loop only
};

}  // namespace brisant
