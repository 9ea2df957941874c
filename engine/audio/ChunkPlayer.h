#pragma once

#include "audio/AudioProfile.h"
#include "audio/CallbackLog.h"
#include "audio/ChunkConversion.h"
#include "audio/LevelMeters.h"
#include "audio/RealtimeMutex.h"
#include "audio/SampleBlock.h"

#include <atomic>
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
// stop that arrive meanwhile wait for it and then run in order, and a newer upload supersedes it.
//
// Threads: every operation except render runs on the loop thread. render runs on the audio
// callback thread and only tries playbackLock: when the loop holds it (to swap in a chunk or set a
// range, a few microseconds), that one period renders no chunk and the transport does not move.
// The transport counters are atomics because seek writes position without the lock and the panel
// reads them all without it.
class ChunkPlayer {
public:
    // Uploads and ranges use profile's "sampleRate" (the device rate); status reports go to
    // statusSink with meters' output levels; render's log lines go to callbackLog.
    ChunkPlayer(const AudioProfile& profile, const StatusSink& statusSink, const LevelMeters& meters, CallbackLog& callbackLog);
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

    // The chunk and its transport: written on the loop thread under playbackLock (seek: position
    // without it), read by render under it and by the panel through the atomics.
    SampleBlock playbackBuffer{1, 0};  // 1 channel; frames = what the last upload or conversion allocated
    std::atomic<std::int32_t> playbackFrames{0};  // valid frames at its start
    std::atomic<std::int32_t> playbackRate{44100};
    std::atomic<bool> playing{false};
    std::atomic<std::int32_t> position{0};  // next frame to render
    std::atomic<std::int32_t> startFrame{0};
    std::atomic<std::int32_t> endFrame{0};  // exclusive
    RealtimeMutex playbackLock;

private:
    void stopNow(float seconds);
    void seekNow(float seconds);
    void rewind();
    void install(SampleBlock& chunk, std::int32_t frames, std::int32_t rate, bool report);
    bool reconvert();
    void startConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target, bool upload);
    void finishConversion(ChunkConversion::Result& result, bool upload);
    void abandonConversion();
    // Keeps a command for after the running conversion; false when none runs.
    bool holdBehindConversion(std::function<void()> command);
    void releaseHeldCommands();
    void reportStatus(float levelA, float levelB);

    const AudioProfile& profile;
    const StatusSink& statusSink;
    const LevelMeters& meters;
    CallbackLog& callbackLog;

    // Loop thread.
    ChunkConversion* conversion = nullptr;
    std::vector<std::function<void()>> heldCommands;
    double streamRate = 0;  // rate of the running stream; 0 while none runs
};

}  // namespace brisant
