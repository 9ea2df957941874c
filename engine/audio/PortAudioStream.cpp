// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PortAudioStream.h"

#include "core/Log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brisant {

struct PortAudioStream::Shared {
    PaStream* stream = nullptr;
    AudioCallback callback = nullptr;
    void* user = nullptr;
    std::atomic<bool> enabled{false};
    std::atomic<int> inside{0};

    static int call(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                    PaStreamCallbackFlags flags, void* arg)
    {
        auto* self = static_cast<Shared*>(arg);
        // Sequentially consistent against stop (see JackStream).
        self->inside.fetch_add(1);
        if (!self->enabled.load()) {
            self->inside.fetch_sub(1);
            return paAbort;
        }
        const CallbackTime clock = time ? CallbackTime{time->inputBufferAdcTime, time->currentTime, time->outputBufferDacTime}
                                        : CallbackTime{};
        self->callback(static_cast<const float*>(input), static_cast<float*>(output), frames, clock,
                       static_cast<std::uint32_t>(flags), self->user);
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
    const PaError result = Pa_OpenStream(&shared->stream, input, output, request.sampleRate, request.framesPerBuffer,
                                         paClipOff | paDitherOff, &Shared::call, shared.get());
    if (result != paNoError) {
        error = Pa_GetErrorText(result);
        return nullptr;
    }
    return std::unique_ptr<PortAudioStream>(new PortAudioStream(std::move(library), std::move(shared), request.framesPerBuffer));
}

PortAudioStream::PortAudioStream(std::shared_ptr<PortAudioLibrary> library, std::shared_ptr<Shared> shared, std::uint32_t frames)
    : library(std::move(library)), shared(std::move(shared)), frames(frames)
{
}

bool PortAudioStream::start(std::string& error)
{
    shared->enabled = true;
    const PaError result = Pa_StartStream(shared->stream);
    if (result != paNoError) {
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
    if (const PaStreamInfo* info = Pa_GetStreamInfo(shared->stream)) {
        format.sampleRate = info->sampleRate;
        format.inputLatency = info->inputLatency;
        format.outputLatency = info->outputLatency;
    }
    return format;
}

bool PortAudioStream::bounded(void (*work)(PaStream*))
{
    if (library->isWedged())
        return false;
    struct Done {
        std::mutex lock;
        std::condition_variable signal;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    std::thread worker([done, keep = shared, work] {
        work(keep->stream);
        std::lock_guard hold(done->lock);
        done->finished = true;
        done->signal.notify_all();
    });
    std::unique_lock hold(done->lock);
    if (done->signal.wait_for(hold, std::chrono::milliseconds(kStopWaitMs), [&] { return done->finished; })) {
        hold.unlock();
        worker.join();
        return true;
    }
    hold.unlock();
    worker.detach();
    log::err("The audio stream did not stop within {} s, its driver or sound server does not answer; leaving it behind",
             kStopWaitMs / 1000);
    library->wedge();
    return false;
}

void PortAudioStream::stop()
{
    shared->enabled = false;
    while (shared->inside.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    if (running)
        bounded([](PaStream* stream) { Pa_StopStream(stream); });
    running = false;
}

PortAudioStream::~PortAudioStream()
{
    stop();
    bounded([](PaStream* stream) { Pa_CloseStream(stream); });
}

}  // namespace brisant
