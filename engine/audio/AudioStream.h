// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioProfile.h"
#include "audio/CallbackGate.h"
#include "audio/CallbackLog.h"
#include "audio/ChunkPlayer.h"
#include "audio/LevelMeters.h"
#include "audio/LivePlayback.h"
#include "audio/SampleBlock.h"
#include "audio/StreamCloser.h"
#include "audio/StreamResampler.h"
#include "core/UvHandle.h"

#include <portaudio.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brisant {

class LoopTaskQueue;
struct TraceRing;

// Receives captured blocks (mono, 44100 Hz); returns the frames taken.
using CaptureSink = std::function<int(const float* samples, unsigned long channels, unsigned long frames)>;

// The PortAudio duplex stream and the work of its real-time callback: capture (the selected input
// channel, converted to the client rate, handed on in blocks), chunk playback, monitoring, the
// level meters and the "pacallback" trace record; live playback is added after the chunk, before
// monitoring.
//
// The callback never logs, allocates, blocks or makes a system call: its log lines go through
// CallbackLog, the chunk through ChunkPlayer's lock-free render, and the capture resampler is
// the callback's alone, so it takes no lock at all.
//
// Threads: open and close run on the main thread (PortAudio's open and start on threads of their
// own, their results come back through the loop's task queue); process runs on the audio callback
// thread.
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
    // latencies to its buffer), PortAudio calling callback with gate. PortAudio's open and start
    // run on threads of their own, a few seconds each at most; done gets the status text on the
    // main thread (at once when the profile cannot be opened). On failure handle stays null (open
    // failed) or set but not started; the failure is logged (once while it repeats). On a JACK
    // host API (hostApiType) a rate the server refuses is replaced by deviceRate, the server's.
    // An open or start that did not finish in time is given up: it closes whatever it gets by
    // itself, and PortAudio stays busy() until it has.
    void open(AudioProfile& profile, float clientRate, PaStreamCallback* callback, std::shared_ptr<CallbackGate> gate,
              Opened done, std::int32_t hostApiType = -1, double deviceRate = 0);
    // Main thread: stops and closes the stream, or gives up an open under way. A stop that hangs
    // (the audio server died under the stream) is left behind after a few seconds, and PortAudio
    // is not touched again.
    void close();
    // Main thread: gives up a stream that stopped delivering callbacks (its server is gone):
    // aborted and closed on a thread of its own, without waiting.
    void abandon();
    // Main thread: an abandoned stream is still closing; PortAudio must not be terminated yet.
    bool closing() const { return closer.closing(); }
    // Main thread: an open is under way; its result has not come back yet.
    bool opening() const { return attempt != nullptr; }
    // Main thread: PortAudio still works on a stream given up (closing, or an open or start that
    // did not finish in time): nothing may be opened, nor PortAudio terminated, until it is done.
    bool busy() const;
    bool started() const { return handle != nullptr && running; }
    // Main thread: the stream stopped delivering callbacks and has not been replaced.
    bool lost = false;
    bool wedged() const { return closer.wedged(); }

    // Audio callback thread: one callback's work.
    void process(const float* input, float* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                 PaStreamCallbackFlags statusFlags);

    // Main thread; the callback reads them, written only while no stream runs.
    PaStream* handle = nullptr;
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
    void opened(const std::shared_ptr<Attempt>& attempt);
    void startedOrFailed(const std::shared_ptr<Attempt>& attempt);
    void giveUp(const char* stage);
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
    StreamCloser closer;
    std::string lastFailure;  // the last open failure logged
    std::shared_ptr<CallbackGate> streamGate;      // what the open stream calls back into
    std::shared_ptr<LoopTaskQueue> tasks;          // brings PortAudio's results back to the main thread
    std::shared_ptr<Attempt> attempt;              // the open under way
    std::shared_ptr<Attempt> givenUp;              // the last open given up, perhaps still in PortAudio
    UvHandle<uv_timer_t> attemptTimer;             // the time limit of the open's current step
};

}  // namespace brisant
