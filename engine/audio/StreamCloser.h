#pragma once

#include "audio/CallbackGate.h"

#include <portaudio.h>

#include <atomic>
#include <memory>

namespace brisant {

// Stops and closes PortAudio streams without letting PortAudio hold the loop for good: its stop
// and close never return when the audio server vanished under a running stream. A stop that
// hangs is left behind after a few seconds, and from then on PortAudio is not touched again
// (wedged).
//
// Threads: main thread; the stops it leaves behind run on threads of their own, each holding the
// gate its stream may still call back into.
class StreamCloser {
public:
    // Stops and closes stream, waiting a few seconds at most. False when it did not finish in
    // time (said in the log; wedged from then on) or PortAudio is wedged already.
    bool close(PaStream* stream, std::shared_ptr<CallbackGate> gate);
    // Aborts and closes a stream whose server is gone on a thread of its own, without waiting:
    // PortAudio waits several seconds for callbacks that never come before it gives such a stream
    // up, if it does at all.
    void abandon(PaStream* stream, std::shared_ptr<CallbackGate> gate);
    // Waits a few seconds at most for an abandoned stream still closing (at shutdown); wedged
    // when it does not finish.
    void awaitAbandoned();

    // An abandoned stream is still closing: PortAudio must not be terminated yet.
    bool closing() const { return lostClose && !lostClose->load(); }
    bool wedged() const { return driverWedged; }

private:
    void leftBehind();

    bool driverWedged = false;
    std::shared_ptr<std::atomic<bool>> lostClose;  // set by the abandoned stream's closer when done
};

}  // namespace brisant
