// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/PortAudioLibrary.h"

#include <portaudio.h>

#include <atomic>
#include <memory>

namespace brisant {

// One PortAudio duplex stream of PortAudioBackend: PortAudio's callback handed on to the engine's.
// The callback is shut out first, so it never runs after stop whatever PortAudio does. PortAudio's
// stop and close then run on a thread of their own: waited for a bounded time while the stream
// still calls back, not at all once it has stopped calling (its device or server is gone, and
// PortAudio 19.6's ALSA host can then loop in its error path for good, where its stop never
// returns). Until they have returned PortAudio is not initialised again (PortAudioLibrary).
//
// Threads: open and start on the opener's thread; stop and the destructor on the loop thread;
// the callback on PortAudio's thread.
class PortAudioStream : public BackendStream {
public:
    static constexpr std::uint64_t kStopWaitMs = 2000;
    static constexpr std::uint64_t kCallbackWaitMs = 100;  // at most, to see whether the stream still calls back

    static std::unique_ptr<PortAudioStream> open(std::shared_ptr<PortAudioLibrary> library, const PaStreamParameters* input,
                                                 const PaStreamParameters* output, const StreamRequest& request,
                                                 AudioCallback callback, void* user, std::string& error);
    ~PortAudioStream() override;

    bool start(std::string& error) override;
    void stop() override;
    StreamFormat format() const override;

    struct Shared;  // what PortAudio's callback reaches, kept by a stop left behind

private:
    PortAudioStream(std::shared_ptr<PortAudioLibrary> library, std::shared_ptr<Shared> shared, std::uint32_t frames,
                    double rate);
    // Stops (when it ran) and closes the stream on a thread of its own.
    void release();

    std::shared_ptr<PortAudioLibrary> library;
    std::shared_ptr<Shared> shared;
    std::uint32_t frames;
    double rate;
    bool running = false;
    bool released = false;
    bool stillCalling = false;  // the callback ran just before stop
};

}  // namespace brisant
