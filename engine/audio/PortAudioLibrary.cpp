// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PortAudioLibrary.h"

#include "core/Log.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace brisant {

namespace {

// Atomic because the handlers also run on the initialisation's worker; relaxed order suffices, as
// the number guards no other data.
std::atomic<std::uint64_t> libraryMessages{0};

void countAlsa(const char*, int, const char*, int, const char*, ...)
{
    libraryMessages.fetch_add(1, std::memory_order_relaxed);
}

void countJack(const char*)
{
    libraryMessages.fetch_add(1, std::memory_order_relaxed);
}

// Pa_Initialize with JACK_DEFAULT_SERVER pointing nowhere, restored afterwards.
PaError initializeWithoutJack()
{
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    // Copied because setenv may invalidate the pointer getenv returned. The optional keeps an
    // unset variable apart from an empty one, so the first is unset again and the second restored.
    const std::optional<std::string> saved = named ? std::optional<std::string>(named) : std::nullopt;
    setenv("JACK_DEFAULT_SERVER", PortAudioLibrary::kNoJackServer, 1);
    const PaError error = Pa_Initialize();
    if (saved)
        setenv("JACK_DEFAULT_SERVER", saved->c_str(), 1);
    else
        unsetenv("JACK_DEFAULT_SERVER");
    return error;
}

}  // namespace

// Shared by the loop thread and the worker, so whichever finishes last frees it. The lock guards
// done and both results.
struct PortAudioLibrary::Attempt {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    PaError terminateError = paNoError;
    PaError error = paNoError;
};

PortAudioLibrary::PortAudioLibrary()
{
    snd_lib_error_set_handler(&countAlsa);
    jack_set_error_function(&countJack);
    jack_set_info_function(&countJack);
}

PortAudioLibrary::~PortAudioLibrary()
{
    terminate();
}

bool PortAudioLibrary::busy() const
{
    if (!pending)
        return false;
    std::lock_guard hold(pending->lock);
    // An attempt that ran out of time stays in pending, and counts as busy until its worker sets
    // done.
    return !pending->done;
}

bool PortAudioLibrary::reinitialize(std::string& error)
{
    // error is left untouched here, which lets the caller tell waiting from failing.
    if (busy())
        return false;
    if (initialized && jackHostUp)
        return true;  // see the class note: never terminated again
    // Returns true, since PortAudio is still usable with the lists it has.
    if (initialized && pendingStops->load() > 0) {
        if (!stopsReported)
            log::warn("A PortAudio stream's stop has not returned (its device or sound server went away): PortAudio is not "
                      "initialised again until it has, and keeps the devices it found");
        stopsReported = true;
        return true;
    }
    const bool wasInitialized = initialized;
    // Cleared before the worker starts, so ready() is false during the attempt and stays false if
    // it times out or fails.
    initialized = false;
    auto attempt = std::make_shared<Attempt>();
    pending = attempt;
    // The worker captures the attempt but not this, because once detached it may outlive the
    // library object.
    std::thread worker([attempt, wasInitialized] {
        const PaError terminated = wasInitialized ? Pa_Terminate() : paNoError;
        const PaError result = initializeWithoutJack();
        // Taken only after both PortAudio calls have returned; held across them, it would block
        // busy() and the timed wait below.
        std::lock_guard hold(attempt->lock);
        attempt->terminateError = terminated;
        attempt->error = result;
        attempt->done = true;
        attempt->answered.notify_all();
    });
    std::unique_lock hold(attempt->lock);
    // The predicate covers spurious wakeups and a worker that finished before the wait began.
    if (!attempt->answered.wait_for(hold, std::chrono::milliseconds(kInitializeWaitMs), [&] { return attempt->done; })) {
        hold.unlock();
        // Joining would wait for the silent server after all, and destroying a joinable
        // std::thread ends the program.
        worker.detach();
        log::warn("PortAudio did not finish looking for devices within {} ms (a sound server that does not answer?); "
                  "its host APIs are left out until it has",
                  kInitializeWaitMs);
        return false;
    }
    hold.unlock();
    worker.join();
    pending.reset();
    // The exchange resets the count at each completed attempt, even when the message was already
    // given.
    if (const std::uint64_t noise = libraryMessages.exchange(0); noise > 0 && !noiseReported) {
        log::info("The ALSA and JACK libraries printed {} messages while PortAudio looked for devices (not shown)", noise);
        noiseReported = true;
    }
    lastTerminateError.clear();
    // A failed termination is logged and kept for terminateError, but does not by itself fail the
    // refresh.
    if (attempt->terminateError != paNoError) {
        lastTerminateError = Pa_GetErrorText(attempt->terminateError);
        log::err("Fail to de-initialize portaudio: {}", lastTerminateError);
    }
    if (attempt->error != paNoError) {
        error = Pa_GetErrorText(attempt->error);
        return false;
    }
    initialized = true;
    // A negative index means PortAudio has no JACK host API running, which is the expected result.
    if (!jackHostUp && Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0) {
        jackHostUp = true;
        log::info("PortAudio's JACK host API reached a JACK server (PipeWire's JACK library ignores JACK_DEFAULT_SERVER): "
                  "PortAudio stays initialised, and its ALSA and OSS devices are not looked for again in this run");
    }
    return true;
}

void PortAudioLibrary::terminate()
{
    if (!initialized || jackHostUp)
        return;
    // A stop that has not returned is still inside PortAudio, so terminating would take the stream
    // away beneath it.
    if (pendingStops->load() > 0) {
        log::err("PortAudio is left initialised: one of its streams did not stop");
        return;
    }
    initialized = false;
    if (busy())
        return;
    if (const PaError error = Pa_Terminate(); error != paNoError)
        log::err("Fail to de-initialize portaudio: {}", Pa_GetErrorText(error));
}

}  // namespace brisant
