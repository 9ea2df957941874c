// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioProfile.h"
#include "audio/CallbackLog.h"
#include "audio/ChunkConversion.h"
#include "audio/HeldCommands.h"
#include "audio/LevelMeters.h"
#include "audio/SampleBlock.h"

#include <atomic>
#include <memory>
#include <cstdint>
#include <functional>
#include <vector>

namespace brisant {

// Receives the playback status (playing, position in seconds, output levels in dB).
using StatusSink = std::function<int(bool playing, double positionSeconds, float levelA, float levelB)>;

// Chunk playback: the chunk the client uploaded, kept mono at the device rate, and its transport
// (play a range, seek, stop), rendered into every output channel by the audio callback.
//
// A chunk at another rate is converted on libuv's thread pool (ChunkConversion); play, seek and
// stop that arrive meanwhile wait for it (HeldCommands) and then run in order, and a newer upload
// supersedes it.
//
// Threads: every operation except render runs on the loop thread. render runs on the audio
// callback thread and never waits for the loop: the transport (position, end, playing) is one
// atomic word that the loop stores and the callback advances with a compare-and-swap (a command
// that lands while a period renders wins, and that period keeps what it rendered), and the chunk
// is published through an atomic pointer. A replaced chunk is freed on the loop once the callback
// has left the render that may still read it (renderEpoch); nothing is ever freed under it.
class ChunkPlayer {
public:
    // Uploads and ranges use profile's "sampleRate" (the device rate); status reports go to
    // statusSink with meters' output levels; render's log lines go to callbackLog.
    // Chunk conversions run on loop's thread pool and are swapped in on loop.
    ChunkPlayer(uv_loop_t& loop, const AudioProfile& profile, const StatusSink& statusSink, const LevelMeters& meters,
                CallbackLog& callbackLog);
    ~ChunkPlayer();
    ChunkPlayer(const ChunkPlayer&) = delete;
    ChunkPlayer& operator=(const ChunkPlayer&) = delete;

    // Loop thread: the client's commands.
    void upload(std::int32_t frameCount, std::int32_t channelCount, double sampleRate, const float* samples, bool interleaved);
    void play(float start, float end);
    void seek(float seconds);
    void stop(float seconds);

    // Loop thread: the stream started at rate (the chunk is converted to it when its rate
    // differs), or is about to stop (playback stops at once, without seeking).
    void streamStarted(double rate);
    void streamStopping();

    // Loop thread: a chunk is being converted.
    bool conversionPending() const { return conversion != nullptr; }

    // Audio callback thread: renders the range into frames x channels interleaved output (already
    // zeroed) and reports the status. Returns the frames rendered.
    std::uint64_t render(float* output, unsigned long frames, std::size_t channels);

    // Uploads at other rates: the accepted source rates, and the largest chunk a conversion may
    // produce (2^25 frames, 128 MiB of samples, about 11.6 minutes at 48000 Hz).
    static constexpr double kMinChunkRate = 8000;
    static constexpr double kMaxChunkRate = 384000;
    static constexpr std::int64_t kMaxChunkFrames = std::int64_t{1} << 25;

    // Any thread: the transport as it stands.
    bool playing() const { return unpack(transport.load(std::memory_order_acquire)).playing; }
    std::int32_t position() const { return unpack(transport.load(std::memory_order_acquire)).position; }
    std::int32_t endFrame() const { return unpack(transport.load(std::memory_order_acquire)).end; }

    // Loop thread: the chunk in place (1 channel; frames = what the last upload or conversion allocated).
    const SampleBlock& playbackBuffer() const { return current->samples; }

    // Loop thread: frees the replaced chunks the callback has left behind.
    void releaseRetiredChunks();

    // Written on the loop thread, read anywhere.
    std::atomic<std::int32_t> playbackFrames{0};  // valid frames at the start of the chunk
    std::atomic<std::int32_t> playbackRate{44100};
    std::atomic<std::int32_t> startFrame{0};

private:
    struct Chunk {
        SampleBlock samples{1, 0};
        std::int32_t frames = 0;  // valid frames at its start
    };
    struct Transport {
        std::int32_t position = 0;  // next frame to render
        std::int32_t end = 0;       // exclusive
        bool playing = false;
    };
    // Positions and ends stay within a chunk of at most kMaxChunkFrames frames, so both fit in 31 bits.
    static std::uint64_t pack(Transport t)
    {
        return static_cast<std::uint32_t>(t.position) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.end) & 0x7FFFFFFFu) << 32 |
               static_cast<std::uint64_t>(t.playing) << 63;
    }
    static Transport unpack(std::uint64_t word)
    {
        return {static_cast<std::int32_t>(word & 0xFFFFFFFFu), static_cast<std::int32_t>((word >> 32) & 0x7FFFFFFFu), (word >> 63) != 0};
    }
    struct RetiredChunk {
        std::unique_ptr<Chunk> chunk;
        std::uint64_t epoch;  // renderEpoch when it was replaced
    };

    // Loop thread: changes the transport against a callback that may advance it meanwhile.
    template <typename Change>
    void changeTransport(Change change)
    {
        std::uint64_t word = transport.load(std::memory_order_acquire);
        Transport next;
        do {
            next = unpack(word);
            change(next);
        } while (!transport.compare_exchange_weak(word, pack(next), std::memory_order_acq_rel, std::memory_order_acquire));
    }

    void stopNow(float seconds);
    void seekNow(float seconds);
    void rewind();
    void install(SampleBlock& chunk, std::int32_t frames, std::int32_t rate, bool report);
    bool reconvert();
    void startConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target, bool upload);
    void finishConversion(ChunkConversion::Result& result, bool upload);
    void abandonConversion();
    // Keeps a command for after the running conversion; false when none runs. A command refused
    // because too many wait counts as kept: it is dropped.
    bool holdBehindConversion(std::function<void()> command);
    void reportStatus(float levelA, float levelB);

    const AudioProfile& profile;
    uv_loop_t& loop;
    const StatusSink& statusSink;
    const LevelMeters& meters;
    CallbackLog& callbackLog;

    // Shared with the callback.
    std::atomic<std::uint64_t> transport{pack({})};
    std::atomic<const Chunk*> published;  // what render reads
    std::atomic<std::uint64_t> renderEpoch{0};  // odd while render reads published

    // Loop thread.
    std::unique_ptr<Chunk> current = std::make_unique<Chunk>();
    std::vector<RetiredChunk> retired;
    ChunkConversion* conversion = nullptr;
    HeldCommands heldCommands;
    double streamRate = 0;  // rate of the running stream; 0 while none runs
};

}  // namespace brisant
