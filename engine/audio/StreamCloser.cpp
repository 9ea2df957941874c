// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/StreamCloser.h"

#include "audio/JackShutdownRelay.h"
#include "core/Log.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

namespace brisant {

namespace {

constexpr auto kStreamStopTimeout = std::chrono::seconds(3);

// Runs work on a thread of its own and waits at most timeout for it. Returns false when the work
// did not finish in time; it then finishes (or not) on its own, and whatever it shares with the
// caller must be held by the work itself.
bool runBounded(std::function<void()> work, std::chrono::milliseconds timeout)
{
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([work = std::move(work), finished] {
        work();
        finished->set_value();
    }).detach();
    return done.wait_for(timeout) == std::future_status::ready;
}

}  // namespace

void StreamCloser::closeNow(PaStream* stream, bool abort)
{
    JackShutdownRelay::whileStopping([stream, abort] {
        if (abort)
            Pa_AbortStream(stream);
        else
            Pa_StopStream(stream);
        Pa_CloseStream(stream);
    });
}

bool StreamCloser::close(PaStream* stream, std::shared_ptr<CallbackGate> gate)
{
    if (!stream || driverWedged)
        return false;
    // A stop that never returns keeps the gate its callback may still call into.
    const bool finished = runBounded(
        [stream, gate = std::move(gate)] {
            closeNow(stream, false);
        },
        kStreamStopTimeout);
    if (!finished)
        leftBehind();
    return finished;
}

void StreamCloser::abandon(PaStream* stream, std::shared_ptr<CallbackGate> gate)
{
    if (!stream || driverWedged)
        return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    lostClose = done;
    std::thread([stream, done, gate = std::move(gate)] {
        closeNow(stream, true);
        done->store(true);
    }).detach();
}

void StreamCloser::awaitAbandoned()
{
    if (driverWedged || !closing())
        return;
    const auto deadline = std::chrono::steady_clock::now() + kStreamStopTimeout;
    while (!lostClose->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!lostClose->load())
        leftBehind();
}

void StreamCloser::leftBehind()
{
    log::err("The audio stream did not stop within {} s, its audio server is probably gone; leaving it behind",
             std::chrono::duration_cast<std::chrono::seconds>(kStreamStopTimeout).count());
    driverWedged = true;
}

}  // namespace brisant

// PortAudio's ALSA host asks ALSA for the poll events of its PCMs once per period on the stream's
// own thread. When that fails (ALSA's PipeWire plugin once its server has gone), PortAudio's error
// path reads an uninitialised frame count and, finding it non-zero with no PCM ready, jumps back
// into the same error check for good: the thread spins printing "Expression
// 'self->capture.ready || self->playback.ready' failed" and never reaches the point where an
// abort could cancel it, so the abort's join never returns. The thread is ended here instead, as
// PortAudio ends it after any other error: its cleanup handler stops the PCMs and marks the
// stream finished, and the abort then joins a thread that is gone. The caller is looked up only
// on failure, so the every-period path takes no lock.
extern "C" int snd_pcm_poll_descriptors_revents(snd_pcm_t* pcm, struct pollfd* pfds, unsigned int nfds,
                                                unsigned short* revents)
{
    using Revents = int (*)(snd_pcm_t*, struct pollfd*, unsigned int, unsigned short*);
    static const auto real = reinterpret_cast<Revents>(dlsym(RTLD_NEXT, "snd_pcm_poll_descriptors_revents"));
    if (real == nullptr)
        return -ENOSYS;
    const int result = real(pcm, pfds, nfds, revents);
    if (result >= 0)
        return result;
    Dl_info caller{};
    if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
        std::string_view(caller.dli_fname).find("libportaudio") != std::string_view::npos)
        pthread_exit(nullptr);
    return result;
}
