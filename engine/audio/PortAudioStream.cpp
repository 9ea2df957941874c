// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PortAudioStream.h"

#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brisant {

// Bridges PortAudio's C callback to the engine's AudioCallback and takes the stream down without
// letting a driver that hangs block the caller for long. open gives PortAudio a raw pointer to a
// Shared block, start opens the enabled gate, and each callback passes that gate while counted in
// inside. stop first looks whether calls still rises, then shuts the gate, waits until inside is
// zero and leaves PortAudio's own stop and close to a worker thread. That worker co-owns the
// Shared block and the library, so both outlive this object if PortAudio is slow to return.
struct PortAudioStream::Shared {
    PaStream* stream = nullptr;
    AudioCallback callback = nullptr;
    void* user = nullptr;
    std::atomic<bool> enabled{false};
    std::atomic<int> inside{0};
    std::atomic<std::uint64_t> calls{0};

    static int call(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                    PaStreamCallbackFlags flags, void* arg)
    {
        auto* self = static_cast<Shared*>(arg);
        // Sequentially consistent against stop (see JackStream).
        self->inside.fetch_add(1);
        // Counted even when the gate is shut. Relaxed is enough, as stop only compares two
        // readings for a change.
        self->calls.fetch_add(1, std::memory_order_relaxed);
        // inside was raised before this test, so a callback that gets past it is counted until it
        // leaves. The early exit must lower the count too, or stop would spin forever.
        if (!self->enabled.load()) {
            self->inside.fetch_sub(1);
            return paAbort;
        }
        const CallbackTime clock = time ? CallbackTime{time->inputBufferAdcTime, time->currentTime, time->outputBufferDacTime}
                                        : CallbackTime{};
        self->callback(static_cast<const float*>(input), static_cast<float*>(output), frames, clock,
                       static_cast<std::uint32_t>(flags), self->user);
        // Release pairs with the acquire load in stop: once stop reads this zero, what the
        // callback wrote is visible to it.
        self->inside.fetch_sub(1, std::memory_order_release);
        return paContinue;
    }
};

std::unique_ptr<PortAudioStream> PortAudioStream::open(std::shared_ptr<PortAudioLibrary> library, const PaStreamParameters* input,
                                                       const PaStreamParameters* output, const StreamRequest& request,
                                                       AudioCallback callback, void* user, std::string& error)
{
    auto shared = std::make_shared<Shared>();
    shared->callback = callback;
    shared->user = user;
    // PortAudio keeps the raw pointer until Pa_CloseStream, so the Shared block must live that
    // long. When opening fails there is no stream to close, and the block goes with this scope.
    const PaError result = Pa_OpenStream(&shared->stream, input, output, request.sampleRate, request.framesPerBuffer,
                                         paClipOff | paDitherOff, &Shared::call, shared.get());
    if (result != paNoError) {
        error = Pa_GetErrorText(result);
        return nullptr;
    }
    return std::unique_ptr<PortAudioStream>(
        new PortAudioStream(std::move(library), std::move(shared), request.framesPerBuffer, request.sampleRate));
}

PortAudioStream::PortAudioStream(std::shared_ptr<PortAudioLibrary> library, std::shared_ptr<Shared> shared, std::uint32_t frames,
                                 double rate)
    : library(std::move(library)), shared(std::move(shared)), frames(frames), rate(rate)
{
}

bool PortAudioStream::start(std::string& error)
{
    // Set before the start, because PortAudio may call back before Pa_StartStream returns, and a
    // shut gate would answer paAbort and end the stream.
    shared->enabled = true;
    const PaError result = Pa_StartStream(shared->stream);
    if (result != paNoError) {
        // running stays false here, so the later release closes the stream without stopping it
        // first.
        shared->enabled = false;
        error = Pa_GetErrorText(result);
        return false;
    }
    running = true;
    return true;
}

StreamFormat PortAudioStream::format() const
{
    StreamFormat format;
    format.framesPerBuffer = frames;
    // The device may run at a rate other than the one asked for, so the rate and latencies come
    // from PortAudio. Without stream info they keep StreamFormat's initial values.
    if (const PaStreamInfo* info = Pa_GetStreamInfo(shared->stream)) {
        format.sampleRate = info->sampleRate;
        format.inputLatency = info->inputLatency;
        format.outputLatency = info->outputLatency;
    }
    return format;
}

void PortAudioStream::stop()
{
    // Measured while the gate is still open, since a shut gate answers paAbort and would itself
    // end the calls.
    if (running && shared->enabled.load()) {
        const std::uint64_t before = shared->calls.load(std::memory_order_relaxed);
        // 512 frames at 48000 Hz give 10666 us, so the wait is 3 * 10666 + 5000 = 36998 us. 4096
        // frames at 44100 Hz would need about 284 ms and are cut to 100. The floor of 1.0 keeps a
        // zero rate from dividing.
        const auto period = std::chrono::microseconds(static_cast<std::int64_t>(1e6 * frames / std::max(rate, 1.0)));
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(3 * period + std::chrono::milliseconds(5),
                                                                        std::chrono::milliseconds(kCallbackWaitMs)));
        stillCalling = shared->calls.load(std::memory_order_relaxed) != before;
    }
    shared->enabled = false;
    // The callback never blocks: this waits a period's work at most.
    while (shared->inside.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    release();
}

void PortAudioStream::release()
{
    // The destructor calls stop again after an explicit one, and a second Pa_CloseStream on the
    // same stream must not happen.
    if (released)
        return;
    released = true;
    struct Done {
        std::mutex lock;
        std::condition_variable signal;
        bool finished = false;
    };
    // Shared with the worker and not on this stack, because the worker may signal after this call
    // has returned.
    auto done = std::make_shared<Done>();
    const bool wasRunning = running;
    // Announced before the thread exists, so the library knows of the pending stop by the time
    // release returns.
    library->stopStarted();
    // Captures copies and not this, as the stream object may be destroyed while PortAudio is still
    // closing.
    std::thread worker([done, keep = shared, lib = library, wasRunning] {
        if (wasRunning)
            Pa_StopStream(keep->stream);
        Pa_CloseStream(keep->stream);
        lib->stopFinished();
        std::lock_guard hold(done->lock);
        done->finished = true;
        done->signal.notify_all();
    });
    running = false;
    // A stream that had stopped calling back has lost its device or server: nothing is waited
    // for. Any other has a device that answers: its close is waited for, so that the device is
    // free for the next open.
    const bool lost = wasRunning && !stillCalling;
    const auto wait = std::chrono::milliseconds(lost ? 0 : kStopWaitMs);
    std::unique_lock hold(done->lock);
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wakeups. With a zero wait it is simply checked once.
    if (done->signal.wait_for(hold, wait, [&] { return done->finished; })) {
        hold.unlock();
        worker.join();
        return;
    }
    hold.unlock();
    worker.detach();
    if (!lost)
        log::err("The audio stream did not stop within {} s, its driver or sound server does not answer; leaving it behind",
                 kStopWaitMs / 1000);
}

PortAudioStream::~PortAudioStream()
{
    stop();
}

}  // namespace brisant
