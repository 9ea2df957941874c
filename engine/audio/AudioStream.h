// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/AudioProfile.h"
#include "audio/CallbackGate.h"
#include "audio/CallbackLog.h"
#include "audio/ChunkPlayer.h"
#include "audio/LevelMeters.h"
#include "audio/LivePlayback.h"
#include "audio/SampleBlock.h"
#include "audio/StreamResampler.h"
#include "core/UvHandle.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brisant {

class DeviceCatalogue;
class LoopTaskQueue;
struct TraceRing;

// Receives captured blocks (mono, 44100 Hz); returns the frames taken.
using CaptureSink = std::function<int(const float* samples, unsigned long channels, unsigned long frames)>;

// The duplex stream (a backend's BackendStream) and the work of its real-time callback: capture (the selected input
// channel, converted to the client rate, handed on in blocks), chunk playback, monitoring, the
// level meters and the "pacallback" trace record; live playback is added after the chunk, before
// monitoring.
//
// The callback never logs, allocates, blocks or makes a system call: its log lines go through
// CallbackLog, the chunk through ChunkPlayer's lock-free render, and the capture resampler is
// the callback's alone, so it takes no lock at all.
//
// Threads: open and close run on the main thread (the backend's open and start on a thread of
// their own, their results come back through the loop's task queue); process runs on the audio
// callback thread.
// The channel fields and the resamplers are replaced only while no stream runs; the latencies and
// sampleRate are recorded after the start (the callback uses the rate for the meters' fall only,
// so the first periods may see the previous one; sampleRate is atomic for that overlap).
class AudioStream {
public:
    AudioStream(ChunkPlayer& player, const CaptureSink& captureSink, LevelMeters& meters, CallbackLog& callbackLog,
                TraceRing& callbackRing, std::shared_ptr<LoopTaskQueue> tasks);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Called on the main thread with the status text once an open has started the stream or failed.
    using Opened = std::function<void(const std::string& status)>;

    // Main thread: opens and starts a stream as profile describes (lowering an ASIO profile's
    // latencies to its buffer) on the backend of its devices, which calls callback with gate. The
    // backend's open and start run on a thread of their own, a few seconds each at most; done gets
    // the status text on the main thread (at once when the profile cannot be opened). On failure
    // handle stays null (open failed) or set but not started; the failure is logged (once while it
    // repeats). An open or start that did not finish in time is given up: its thread lets go of
    // whatever it gets by itself, and the stream is busy() until it has.
    void open(AudioProfile& profile, float clientRate, const DeviceCatalogue& catalogue, AudioCallback callback,
              std::shared_ptr<CallbackGate> gate, Opened done);
    // Main thread: stops and closes the stream (bounded: see BackendStream), or gives up an open
    // under way.
    void close();
    // Main thread: gives up a stream that stopped delivering callbacks or whose backend said it is
    // lost: closed at once, in bounded time.
    void abandon();
    // Main thread: an open is under way; its result has not come back yet.
    bool opening() const { return attempt != nullptr; }
    // Main thread: an open given up is still in its backend: nothing may be opened until it is done.
    bool busy() const;
    bool started() const { return handle != nullptr && running; }
    // Main thread: the stream stopped delivering callbacks and has not been replaced.
    bool lost = false;
    // Main thread: the backend said the stream ended by itself (its server went away); set by the
    // service, called on the main thread.
    std::function<void(const std::string& reason)> onLost;

    // Audio callback thread: one callback's work.
    void process(const float* input, float* output, unsigned long frames, const CallbackTime& time, std::uint32_t statusFlags);

    // Main thread; the callback reads them, written only while no stream runs.
    std::unique_ptr<BackendStream> handle;
    std::int32_t inputChannels = 0;
    std::int32_t outputChannels = 0;
    std::int32_t inputChannelIndex = 0;
    double inputLatency = 0;
    double outputLatency = 0;
    std::atomic<double> sampleRate{44100};
    std::unique_ptr<StreamResampler> captureResampler;   // the callback's alone
    std::unique_ptr<LivePlayback> playbackResampler;     // live playback: exists while a stream with an output is open
    SampleBlock captureBlock{1, 512};

    // Settings panel, read by the callback.
    std::atomic<bool> monitorEnabled{false};
    std::atomic<float> monitorGain{1.0f};

private:
    struct Attempt;
    void openedOrFailed(const std::shared_ptr<Attempt>& attempt);
    void startedOrFailed(const std::shared_ptr<Attempt>& attempt);
    void giveUp();
    static void onAttemptTimeout(uv_timer_t* timer);
    void reportFailure(const std::string& line);
    std::uint64_t capture(const float* input, unsigned long frames, std::uint64_t& moved, std::uint64_t& accepted);
    std::uint64_t renderOutput(float* output, unsigned long frames);
    void monitor(const float* input, float* output, unsigned long frames);

    ChunkPlayer& player;
    const CaptureSink& captureSink;
    LevelMeters& meters;
    CallbackLog& callbackLog;
    TraceRing& callbackRing;

    // Main thread.
    bool running = false;
    std::uint64_t generation = 0;  // of the stream open, so that a late loss of an earlier one is ignored
    std::string lastFailure;  // the last open failure logged
    std::shared_ptr<CallbackGate> streamGate;      // what the open stream calls back into
    std::shared_ptr<LoopTaskQueue> tasks;          // brings the backend's results back to the main thread
    std::shared_ptr<Attempt> attempt;              // the open under way
    std::shared_ptr<Attempt> givenUp;              // the last open given up, perhaps still in its backend
    UvHandle<uv_timer_t> attemptTimer;             // the time limit of the open's current step
};

}  // namespace brisant
