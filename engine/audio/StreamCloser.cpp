#include "audio/StreamCloser.h"

#include "audio/JackShutdownRelay.h"
#include "core/Log.h"

#include <chrono>
#include <functional>
#include <future>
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
