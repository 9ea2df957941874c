// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/JackStream.h"

#include "audio/JackBackend.h"

#include "core/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace brisant {

namespace {

// How often a closer looks whether a server that stopped cycling runs again, and for how long:
// a server that has not cycled for half a minute is taken for dead (PipeWire's JACK library
// does not always tell its clients), and its client left as a dead one is.
constexpr int kReleasePollMs = 20;
constexpr int kReleaseGiveUpMs = 30000;

// The buffers hold at least this many frames, so that a server that raises its period still finds
// room; a larger period than allocated is played as silence.
constexpr jack_nframes_t kMinimumCapacity = 4096;

}  // namespace

struct JackStream::State : std::enable_shared_from_this<JackStream::State> {
    jack_client_t* client = nullptr;
    std::string clientName;
    std::vector<jack_port_t*> inputs;
    std::vector<jack_port_t*> outputs;
    // Interleaved, capacity frames each; the real-time thread's alone while the stream runs.
    std::vector<float> inputBuffer;
    std::vector<float> outputBuffer;
    jack_nframes_t capacity = 0;
    jack_nframes_t chunk = 0;  // the largest piece the callback is handed: the period at open
    double rate = 0;
    AudioCallback callback = nullptr;
    void* user = nullptr;

    // The callback runs only while enabled; stop waits until none is inside.
    std::atomic<bool> enabled{false};
    std::atomic<int> inside{0};
    // Counts the server's cycles, stopped or not: a server that cycles answers a close.
    std::atomic<std::uint64_t> cycles{0};
    // JACK's notification thread: the server shut the client down.
    std::atomic<bool> serverGone{false};
    bool activated = false;  // the opener's and then the closer's: the client ever ran
    std::atomic<bool> lostTold{false};  // set by the first of the shutdown notice and the close
    StreamLost lost;
    std::shared_ptr<JackClientNames> ownClients;

    // The closer thread's answer.
    std::mutex lock;
    std::condition_variable closedSignal;
    bool closed = false;

    static int process(jack_nframes_t frames, void* arg);
    static void shutdown(jack_status_t, const char* reason, void* arg);
    void release();
};

int JackStream::State::process(jack_nframes_t frames, void* arg)
{
    auto* self = static_cast<State*>(arg);
    // Sequentially consistent against stop: either stop sees this callback inside and waits, or
    // this callback sees the stream stopped.
    self->inside.fetch_add(1);
    self->cycles.fetch_add(1, std::memory_order_relaxed);
    const bool running = self->enabled.load() && frames <= self->capacity;
    const std::size_t in = self->inputs.size();
    const std::size_t out = self->outputs.size();
    if (running) {
        for (std::size_t c = 0; c < in; ++c) {
            const auto* source = static_cast<const float*>(jack_port_get_buffer(self->inputs[c], frames));
            for (jack_nframes_t f = 0; f < frames; ++f)
                self->inputBuffer[f * in + c] = source[f];
        }
        // A graph that runs larger periods than at open (PipeWire's quantum follows its clients)
        // is handed on in pieces of the period the engine sized its buffers for.
        const double start = static_cast<double>(jack_last_frame_time(self->client)) / self->rate;
        for (jack_nframes_t done = 0; done < frames;) {
            const jack_nframes_t piece = std::min(self->chunk, frames - done);
            const double now = start + static_cast<double>(done) / self->rate;
            const double period = static_cast<double>(piece) / self->rate;
            const CallbackTime time{now - period, now, now + period};
            self->callback(in > 0 ? self->inputBuffer.data() + done * in : nullptr,
                           out > 0 ? self->outputBuffer.data() + done * out : nullptr, piece, time, 0, self->user);
            done += piece;
        }
    }
    for (std::size_t c = 0; c < out; ++c) {
        auto* sink = static_cast<float*>(jack_port_get_buffer(self->outputs[c], frames));
        if (running)
            for (jack_nframes_t f = 0; f < frames; ++f)
                sink[f] = self->outputBuffer[f * out + c];
        else
            std::fill_n(sink, frames, 0.0f);
    }
    self->inside.fetch_sub(1, std::memory_order_release);
    return 0;
}

void JackStream::State::shutdown(jack_status_t, const char* reason, void* arg)
{
    auto* self = static_cast<State*>(arg);
    self->serverGone = true;
    if (!self->lostTold.exchange(true) && self->lost)
        self->lost(fmt::format("the JACK server shut the client down ({})", reason ? reason : "no reason given"));
}

// The closer's thread, or the opener's after a failed open: lets go of the client, but never of
// one whose server is gone (the process exit does). JACK's library tears a client down when it
// learns that its server died, and a call on it then crashes; a server that merely stopped
// cycling (frozen, or dead with the notice still on its way) is told apart by waiting: the client
// is let go of once the server cycles again, and never if its shutdown notice comes first.
void JackStream::State::release()
{
    bool silent = false;  // never cycled again within kReleaseGiveUpMs: taken for dead
    if (activated) {
        std::uint64_t seen = cycles.load(std::memory_order_relaxed);
        for (int waited = 0;; waited += kReleasePollMs) {
            if (serverGone.load())
                break;
            if (waited >= kReleaseGiveUpMs) {
                silent = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kReleasePollMs));
            const std::uint64_t now = cycles.load(std::memory_order_relaxed);
            if (now != seen && !serverGone.load()) {
                jack_deactivate(client);
                break;
            }
            seen = now;
        }
    }
    if (serverGone.load() || silent) {
        // Kept for good: the dead client may still point at it.
        new std::shared_ptr<State>(shared_from_this());
    } else {
        jack_client_close(client);
    }
    ownClients->remove(clientName);
    std::lock_guard hold(lock);
    closed = true;
    closedSignal.notify_all();
}

std::unique_ptr<JackStream> JackStream::open(const std::string& serverName, const StreamRequest& request, Ports ports,
                                             AudioCallback callback, void* user, StreamLost lost,
                                             std::shared_ptr<JackClientNames> ownClients, std::string& error)
{
    jack_status_t status{};
    jack_client_t* client = jack_client_open(JackBackend::kStreamClientName, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, serverName.c_str());
    if (client == nullptr) {
        error = fmt::format("Cannot open a JACK client on the server \"{}\" (status 0x{:x})", serverName, static_cast<unsigned>(status));
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->client = client;
    state->clientName = jack_get_client_name(client);
    state->ownClients = std::move(ownClients);
    state->ownClients->add(state->clientName);
    state->callback = callback;
    state->user = user;
    state->lost = std::move(lost);
    state->rate = jack_get_sample_rate(client);
    const jack_nframes_t period = jack_get_buffer_size(client);
    state->capacity = std::max(period, kMinimumCapacity);
    state->chunk = std::max<jack_nframes_t>(period, 1);

    auto fail = [&](std::string text) {
        error = std::move(text);
        state->release();
        return nullptr;
    };
    auto channels = [](std::int32_t device, std::int32_t count) { return device >= 0 ? std::max(count, 0) : 0; };
    const auto in = static_cast<std::size_t>(channels(request.inputDevice, request.inputChannels));
    const auto out = static_cast<std::size_t>(channels(request.outputDevice, request.outputChannels));
    if (in > ports.sources.size() || out > ports.sinks.size())
        return fail("Invalid number of channels");
    for (std::size_t c = 0; c < in; ++c)
        if (jack_port_t* port = jack_port_register(client, fmt::format("in_{}", c).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0))
            state->inputs.push_back(port);
        else
            return fail("Cannot register the stream's JACK ports");
    for (std::size_t c = 0; c < out; ++c)
        if (jack_port_t* port = jack_port_register(client, fmt::format("out_{}", c).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0))
            state->outputs.push_back(port);
        else
            return fail("Cannot register the stream's JACK ports");
    state->inputBuffer.assign(state->capacity * in, 0.0f);
    state->outputBuffer.assign(state->capacity * out, 0.0f);
    if (jack_set_process_callback(client, &State::process, state.get()) != 0)
        return fail("Cannot set the JACK process callback");
    jack_on_info_shutdown(client, &State::shutdown, state.get());

    if (request.sampleRate != state->rate)
        log::info("The JACK server runs at {} Hz, not at the profile's {} Hz: opening the stream at {} Hz", state->rate,
                  request.sampleRate, state->rate);
    ports.sources.resize(in);
    ports.sinks.resize(out);
    const double latency = static_cast<double>(period) / state->rate;
    const StreamFormat format{state->rate, period, in > 0 ? latency : 0.0, out > 0 ? latency : 0.0};
    return std::unique_ptr<JackStream>(new JackStream(std::move(state), std::move(ports), format));
}

JackStream::JackStream(std::shared_ptr<State> state, Ports ports, StreamFormat format)
    : state(std::move(state)), ports(std::move(ports)), streamFormat(format)
{
}

bool JackStream::start(std::string& error)
{
    state->enabled = true;
    state->activated = true;
    if (jack_activate(state->client) != 0) {
        state->enabled = false;
        error = "Cannot activate the JACK client";
        return false;
    }
    // A port that cannot be connected leaves that channel silent, as when the device lost it.
    for (std::size_t c = 0; c < state->inputs.size(); ++c)
        jack_connect(state->client, ports.sources[c].c_str(), jack_port_name(state->inputs[c]));
    for (std::size_t c = 0; c < state->outputs.size(); ++c)
        jack_connect(state->client, jack_port_name(state->outputs[c]), ports.sinks[c].c_str());
    return true;
}

void JackStream::stop()
{
    state->enabled = false;
    // The callback never blocks: this waits a period's work at most.
    while (state->inside.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

JackStream::~JackStream()
{
    stop();
    state->lostTold = true;  // the close is no loss
    if (state->serverGone) {
        // Kept for good: the dead client may still point at it, and is released by the exit.
        new std::shared_ptr<State>(state);
        state->ownClients->remove(state->clientName);
        return;
    }
    // A server that no longer cycles (stopped, hung) is not waited for at all: the loop goes on.
    const std::uint64_t before = state->cycles.load(std::memory_order_relaxed);
    const auto period = std::chrono::microseconds(static_cast<std::int64_t>(1e6 * streamFormat.framesPerBuffer / state->rate));
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(3 * period + std::chrono::milliseconds(5),
                                                                    std::chrono::milliseconds(kCycleWaitMs)));
    const bool cycling = state->cycles.load(std::memory_order_relaxed) != before;
    std::thread closer([shared = state] { shared->release(); });
    std::unique_lock hold(state->lock);
    if (cycling && state->closedSignal.wait_for(hold, std::chrono::milliseconds(kCloseWaitMs), [this] { return state->closed; })) {
        hold.unlock();
        closer.join();
        return;
    }
    hold.unlock();
    // The server does not answer: the close finishes when it does, or never; the thread keeps
    // the state the client's callbacks reach. Until then the backend does not offer the server.
    log::warn("The JACK server does not answer the stream's close; leaving it to finish on its own");
    closer.detach();
}

}  // namespace brisant
