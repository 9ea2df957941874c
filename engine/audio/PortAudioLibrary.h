// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace brisant {

// PortAudio's initialisation, for its ALSA and OSS host APIs only.
//
// PortAudio looks for devices only when it is initialised, so a refresh terminates and initialises
// it again. That runs on a thread of its own, waited for a bounded time: ALSA's plugin devices
// ("default" on PipeWire) talk to their sound server while PortAudio lists them, and a server that
// does not answer would hold the loop. Until such an initialisation has returned PortAudio is busy:
// not offered, not touched.
//
// PortAudio's own JACK host API is kept from the JACK server: it would open a client on it at
// every initialisation and assert that closing that client succeeds, which it does not once the
// server is gone. JACK_DEFAULT_SERVER names no server while PortAudio initialises (libjack reads
// it then; the engine's own JACK clients name their server explicitly). PipeWire's JACK library
// does not read the variable: when PortAudio's JACK host came up anyway, PortAudio is never
// terminated again (its ALSA devices are not looked for again in that run).
//
// A stream whose stop has not returned (PortAudioStream) keeps PortAudio as it is: neither
// terminated nor initialised again while it runs, at exit neither.
//
// What the ALSA and JACK libraries print while PortAudio looks for devices is counted through
// their documented error handlers, and said in one line.
//
// Threads: loop thread; the initialisation on its worker; the stops' count from any thread.
class PortAudioLibrary {
public:
    static constexpr std::uint64_t kInitializeWaitMs = 1500;
    // What JACK_DEFAULT_SERVER says while PortAudio initialises.
    static constexpr const char* kNoJackServer = "brisant-portaudio-without-jack";

    PortAudioLibrary();
    ~PortAudioLibrary();
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;

    // Terminates (unless it must not be) and initialises PortAudio; false while it is not ready.
    // error gets PortAudio's text when its initialisation failed.
    bool reinitialize(std::string& error);
    // Terminates PortAudio when that is safe; its lists are gone afterwards either way.
    void terminate();
    bool ready() const { return initialized && !busy(); }
    // PortAudio's text when its last termination failed (the initialisation's comes back from
    // reinitialize); empty otherwise.
    const std::string& terminateError() const { return lastTerminateError; }
    bool busy() const;
    // Any thread: a stream's stop and close started and finished (PortAudioStream). While one
    // has not returned, PortAudio is neither terminated nor initialised again: its lists stay
    // as they are.
    void stopStarted() { pendingStops->fetch_add(1); }
    void stopFinished() { pendingStops->fetch_sub(1); }

    struct Attempt;

private:
    bool initialized = false;
    bool stopsReported = false;
    std::shared_ptr<std::atomic<int>> pendingStops = std::make_shared<std::atomic<int>>(0);
    bool jackHostUp = false;  // PortAudio's JACK host reached a server anyway
    bool noiseReported = false;
    std::string lastTerminateError;
    std::shared_ptr<Attempt> pending;
};

}  // namespace brisant
