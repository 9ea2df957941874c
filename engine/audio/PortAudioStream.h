// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/PortAudioLibrary.h"

#include <portaudio.h>

#include <atomic>
#include <memory>

namespace brisant {

// One PortAudio duplex stream of PortAudioBackend: PortAudio's callback handed on to the engine's.
// A stop or close that does not return in time (a driver that hangs) is left on its thread, and
// PortAudio is not touched again (PortAudioLibrary::wedge); the callback is shut out before,
// so it never runs after stop whatever PortAudio does.
//
// Threads: open and start on the opener's thread; stop and the destructor on the loop thread;
// the callback on PortAudio's thread.
class PortAudioStream : public BackendStream {
public:
    static constexpr std::uint64_t kStopWaitMs = 2000;

    static std::unique_ptr<PortAudioStream> open(std::shared_ptr<PortAudioLibrary> library, const PaStreamParameters* input,
                                                 const PaStreamParameters* output, const StreamRequest& request,
                                                 AudioCallback callback, void* user, std::string& error);
    ~PortAudioStream() override;

    bool start(std::string& error) override;
    void stop() override;
    StreamFormat format() const override;

    struct Shared;  // what PortAudio's callback reaches, kept by a stop left behind

private:
    PortAudioStream(std::shared_ptr<PortAudioLibrary> library, std::shared_ptr<Shared> shared, std::uint32_t frames);
    // Runs work on a thread, waited for kStopWaitMs; false (PortAudio wedged) when it did not finish.
    bool bounded(void (*work)(PaStream*));

    std::shared_ptr<PortAudioLibrary> library;
    std::shared_ptr<Shared> shared;
    std::uint32_t frames;
    bool running = false;
};

}  // namespace brisant
