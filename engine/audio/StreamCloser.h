// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/CallbackGate.h"

#include <portaudio.h>

#include <atomic>
#include <memory>

namespace brisant {

// Stops and closes PortAudio streams without letting PortAudio hold the loop for good: a stop
// waits for the stream's callback thread, which may be stuck in a driver or a server that no
// longer answers (a JACK server that died is handled, see JackShutdownRelay; a frozen one is
// not). A stop that hangs is left behind after a few seconds, and from then on PortAudio is not
// touched again (wedged).
//
// Threads: main thread; the stops it leaves behind run on threads of their own, each holding the
// gate its stream may still call back into.
class StreamCloser {
public:
    // Stops and closes stream, waiting a few seconds at most. False when it did not finish in
    // time (said in the log; wedged from then on) or PortAudio is wedged already.
    bool close(PaStream* stream, std::shared_ptr<CallbackGate> gate);
    // Aborts and closes a stream whose server is gone on a thread of its own, without waiting:
    // the loop goes on while PortAudio gives the stream up (closing() until then).
    void abandon(PaStream* stream, std::shared_ptr<CallbackGate> gate);
    // Waits a few seconds at most for an abandoned stream still closing (at shutdown); wedged
    // when it does not finish.
    void awaitAbandoned();

    // Any thread: stops (or aborts) and closes stream, as long as PortAudio takes; a JACK server
    // that shut down under it is told to PortAudio again meanwhile, so that the stop returns
    // (see JackShutdownRelay).
    static void closeNow(PaStream* stream, bool abort);

    // An abandoned stream is still closing: PortAudio must not be terminated yet.
    bool closing() const { return lostClose && !lostClose->load(); }
    bool wedged() const { return driverWedged; }

private:
    void leftBehind();

    bool driverWedged = false;
    std::shared_ptr<std::atomic<bool>> lostClose;  // set by the abandoned stream's closer when done
};

}  // namespace brisant
