// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <unistd.h>

namespace brisant {

namespace {

// Shared by the whole process, so that each stream's node group gets a name of its own.
std::atomic<std::uint32_t> groupCounter{0};

// Labels the channels: mono, front left and right, or numbered auxiliary channels from three
// upwards. Four channels become AUX0 to AUX3, with no speaker layout implied.
void setPositions(spa_audio_info_raw& info)
{
    if (info.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        return;
    }
    if (info.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        return;
    }
    for (std::uint32_t c = 0; c < info.channels && c < SPA_AUDIO_MAX_CHANNELS; ++c)
        info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
}

}  // namespace

// Everything the PipeWire callbacks touch. They are registered with its address, so it sits on the
// heap and must outlive both streams and the loop.
struct PipeWireStream::State {
    AudioCallback callback = nullptr;
    void* user = nullptr;
    StreamLost lost;
    // Set by the first loss, so a core error followed by a stream error is reported once.
    std::atomic<bool> lostTold{false};
    // Sequentially consistent pair against stop: either stop sees a callback inside and waits,
    // or the callback sees the stream stopped.
    std::atomic<bool> running{false};
    // True while render is at work on the data thread; stop waits for it to clear.
    std::atomic<bool> inside{false};

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    // Stream loop thread (under its lock elsewhere).
    pw_core* core = nullptr;
    pw_stream* capture = nullptr;
    pw_stream* playback = nullptr;
    spa_hook coreHook{};
    spa_hook captureHook{};
    spa_hook playbackHook{};
    pw_core_events coreEvents{};
    pw_stream_events captureEvents{};
    pw_stream_events playbackEvents{};
    int syncSeq = -1;
    bool synced = false;
    bool failed = false;
    std::string failure;

    // Data thread only, sized at open.
    std::uint32_t inChannels = 0;
    std::uint32_t outChannels = 0;
    std::uint32_t chunk = 0;  // the largest piece the callback is handed
    double rate = 0;
    std::uint64_t framesDone = 0;  // the callback's clock
    std::vector<float> fifo;       // captured frames not yet handed on
    std::size_t fifoFill = 0;
    // Starts at a value that should match no real cycle, so a playback before the first capture
    // holds nothing back.
    std::uint64_t pushedCycle = ~std::uint64_t{0};  // the graph cycle (driver ticks) of the last capture
    std::size_t pushedFrames = 0;                    // the frames captured in that cycle
    std::size_t takeable = 0;                        // what the render under way may take from the FIFO
    std::vector<float> input;      // one piece's input

    // Empty until the open has succeeded, lost is then not called; failures up to that point reach
    // the caller as connect's error text.
    void markLost(const std::string& reason)
    {
        if (!lostTold.exchange(true) && lost)
            lost(reason);
    }

    static std::uint64_t cycleOf(pw_stream* stream);
    void pushInput(const float* samples, std::size_t frames);
    void takeInput(std::size_t frames);
    void render(float* output, std::size_t frames);
    static void onCaptureProcess(void* data);
    static void onPlaybackProcess(void* data);
};

// The graph cycle now running: its driver's clock, the same for both sides of one node group.
std::uint64_t PipeWireStream::State::cycleOf(pw_stream* stream)
{
    pw_time time{};
    return pw_stream_get_time_n(stream, &time, sizeof time) == 0 ? static_cast<std::uint64_t>(time.ticks) : 0;
}

// Appends interleaved frames to the FIFO, whose filled part begins at index 0. The memory is not
// grown, since this runs on the data thread. Only a stream with an input side may call it, because
// the capacity is a division by inChannels.
void PipeWireStream::State::pushInput(const float* samples, std::size_t frames)
{
    const std::size_t capacity = fifo.size() / inChannels;
    // A block larger than the whole FIFO keeps only its newest frames: with room for 1000, 1200
    // arriving frames lose their first 200.
    if (frames >= capacity) {
        samples += (frames - capacity) * inChannels;
        frames = capacity;
    }
    // Too far behind (the two sides on different clocks): the oldest frames go.
    if (fifoFill + frames > capacity) {
        // With a capacity of 1000, 900 frames held and 200 arriving, drop is 100: the newest 800
        // move to the front and the new ones fill it to 1000.
        const std::size_t drop = fifoFill + frames - capacity;
        std::memmove(fifo.data(), fifo.data() + drop * inChannels, (fifoFill - drop) * inChannels * sizeof(float));
        fifoFill -= drop;
    }
    std::memcpy(fifo.data() + fifoFill * inChannels, samples, frames * inChannels * sizeof(float));
    fifoFill += frames;
}

// Moves up to frames frames from the front of the FIFO into input and pads the rest with silence,
// so the callback gets a full piece even when the capture side is behind. The caller keeps frames
// within the size of input.
void PipeWireStream::State::takeInput(std::size_t frames)
{
    // For a piece of 256 with 512 frames held but 128 takeable, 128 frames are copied, 128 are
    // silent and 384 stay in the FIFO.
    const std::size_t taken = std::min({frames, fifoFill, takeable});
    takeable -= taken;
    std::memcpy(input.data(), fifo.data(), taken * inChannels * sizeof(float));
    std::fill(input.begin() + static_cast<std::ptrdiff_t>(taken * inChannels),
              input.begin() + static_cast<std::ptrdiff_t>(frames * inChannels), 0.0f);
    std::memmove(fifo.data(), fifo.data() + taken * inChannels, (fifoFill - taken) * inChannels * sizeof(float));
    fifoFill -= taken;
}

// Hands frames to the callback in pieces of at most chunk: input from the FIFO, output into
// output (null for a stream without an output side).
void PipeWireStream::State::render(float* output, std::size_t frames)
{
    // Must come before the check of running, with both sequentially consistent. In the other order
    // stop could find nobody inside while this thread had already seen the stream as running.
    inside.store(true);
    // A stopped stream still gets graph cycles, so its buffer is filled with silence in place of
    // the callback's output. The clock stands still meanwhile.
    if (!running.load()) {
        inside.store(false, std::memory_order_release);
        if (output != nullptr)
            std::fill_n(output, frames * outChannels, 0.0f);
        return;
    }
    // With a chunk of 256, 600 frames are handed over as 256, 256 and 88, so the last piece may be
    // shorter than the others.
    for (std::size_t done = 0; done < frames;) {
        const std::size_t piece = std::min<std::size_t>(chunk, frames - done);
        if (inChannels > 0)
            takeInput(piece);
        // The time comes from counted frames, not from a system clock: after 48000 frames at 48000
        // Hz now is 1.0, and a piece of 256 puts the other two times about 5.3 ms to either side.
        const double now = static_cast<double>(framesDone) / rate;
        const double period = static_cast<double>(piece) / rate;
        const CallbackTime time{now - period, now, now + period};
        // A missing side is passed as a null pointer. The output pointer moves on by whole frames,
        // as the samples are interleaved.
        callback(inChannels > 0 ? input.data() : nullptr, output != nullptr ? output + done * outChannels : nullptr,
                 static_cast<unsigned long>(piece), time, 0, user);
        framesDone += piece;
        done += piece;
    }
    inside.store(false, std::memory_order_release);
}

// Copies the captured block into the FIFO. Without a playback side it also drives the callback;
// otherwise it only notes how much arrived in which cycle, and onPlaybackProcess does the rest.
void PipeWireStream::State::onCaptureProcess(void* data)
{
    auto* self = static_cast<State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->capture);
    if (buffer == nullptr)
        return;
    const spa_data& block = buffer->buffer->datas[0];
    std::size_t frames = 0;
    if (block.data != nullptr && block.chunk != nullptr) {
        // Offset and size are cut to the mapped memory. With maxsize 8192, offset 8000 and size
        // 1024, 192 bytes remain, which is 24 stereo frames.
        const std::uint32_t offset = std::min(block.chunk->offset, block.maxsize);
        const std::uint32_t size = std::min(block.chunk->size, block.maxsize - offset);
        frames = size / (sizeof(float) * self->inChannels);
        self->pushInput(static_cast<const float*>(SPA_PTROFF(block.data, offset, void)), frames);
    }
    // The samples are in the FIFO by now, so the buffer can go back before the callback takes its
    // time.
    pw_stream_queue_buffer(self->capture, buffer);
    // With no second side to keep in step, the input is handed on in the cycle that brought it,
    // without the delay of one cycle.
    if (self->playback == nullptr) {
        self->takeable = self->fifoFill;
        self->render(nullptr, self->fifoFill);
        return;
    }
    const std::uint64_t cycle = cycleOf(self->capture);
    // Several buffers may arrive in one cycle and are added up; the first of a new cycle starts
    // the count afresh.
    self->pushedFrames = cycle == self->pushedCycle ? self->pushedFrames + frames : frames;
    self->pushedCycle = cycle;
}

// Runs the callback for one playback buffer. When the stream also captures, this side sets the
// pace and takes its input from the FIFO.
void PipeWireStream::State::onPlaybackProcess(void* data)
{
    auto* self = static_cast<State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->playback);
    if (buffer == nullptr)
        return;
    spa_data& block = buffer->buffer->datas[0];
    if (block.data != nullptr && block.chunk != nullptr) {
        const std::uint32_t stride = sizeof(float) * self->outChannels;
        // The whole frames that fit the buffer; a request of zero falls back to one chunk within
        // that room.
        const std::uint64_t room = block.maxsize / stride;
        // What the graph asks for this cycle, never more than the buffer holds.
        const auto frames = static_cast<std::size_t>(buffer->requested > 0 ? std::min(buffer->requested, room)
                                                                          : std::min<std::uint64_t>(room, self->chunk));
        // The input of earlier cycles only: the two sides run one after the other in either
        // order, and a capture of this cycle taken now would leave the next cycle short
        // whenever the order turns. So the input lags by one cycle, always.
        if (self->inChannels > 0) {
            // Say each cycle brings 256 frames. If capture ran first, the FIFO holds 512, 256 of
            // them new, so 256 are takeable. If playback runs first, the FIFO holds 256, none of
            // them new, and again 256 are takeable.
            const std::size_t held = self->pushedCycle == cycleOf(self->playback) ? self->pushedFrames : 0;
            // The minimum keeps the unsigned subtraction from wrapping if fewer frames are left
            // than were counted for this cycle.
            self->takeable = self->fifoFill - std::min(held, self->fifoFill);
        }
        self->render(static_cast<float*>(block.data), frames);
        // The chunk tells the graph which bytes are valid, so it has to match the frames just
        // rendered.
        block.chunk->offset = 0;
        block.chunk->stride = static_cast<std::int32_t>(stride);
        block.chunk->size = static_cast<std::uint32_t>(frames * stride);
    }
    pw_stream_queue_buffer(self->playback, buffer);
}

PipeWireStream::PipeWireStream(std::unique_ptr<State> state) : state(std::move(state)) {}

// Checks the request, sizes the buffers for the data thread and connects. A side needs both
// channels and a target name; if only one side has them, the stream opens with that side alone.
// Returns null with error set on failure.
std::unique_ptr<PipeWireStream> PipeWireStream::open(const StreamRequest& request, const Targets& targets,
                                                     AudioCallback callback, void* user, StreamLost lost,
                                                     std::string& error)
{
    const bool in = request.inputChannels > 0 && !targets.source.empty();
    const bool out = request.outputChannels > 0 && !targets.sink.empty();
    if (!in && !out) {
        error = "Invalid device";
        return nullptr;
    }
    // A rate of zero would break the divisions by it, and a chunk of zero would keep the loop in
    // render from ever advancing.
    if (request.sampleRate <= 0 || request.framesPerBuffer == 0) {
        error = "Invalid stream format";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->callback = callback;
    state->user = user;
    state->inChannels = in ? static_cast<std::uint32_t>(request.inputChannels) : 0;
    state->outChannels = out ? static_cast<std::uint32_t>(request.outputChannels) : 0;
    // The cap keeps each piece within input, which is sized for kMaxCycleFrames.
    state->chunk = std::min(request.framesPerBuffer, kMaxCycleFrames);
    state->rate = request.sampleRate;
    if (in) {
        // Twice the cycle limit leaves room for the cycle held back as well as the one being
        // taken. Allocating here spares the data thread from it.
        state->fifo.assign(static_cast<std::size_t>(2) * kMaxCycleFrames * state->inChannels, 0.0f);
        state->input.assign(static_cast<std::size_t>(kMaxCycleFrames) * state->inChannels, 0.0f);
    }
    // The stream owns the state from here on, so a failed connect is cleaned up by the destructor
    // when this pointer goes.
    std::unique_ptr<PipeWireStream> stream(new PipeWireStream(std::move(state)));
    // The latency of one chunk, in seconds: 256 frames at 48000 Hz are about 5.3 ms. A side that
    // is not open reports 0.
    const double latency = static_cast<double>(stream->state->chunk) / request.sampleRate;
    stream->streamFormat = StreamFormat{request.sampleRate, stream->state->chunk, in ? latency : 0.0, out ? latency : 0.0};
    if (!stream->connect(request, targets, std::move(lost), error))
        return nullptr;
    return stream;
}

// Starts the loop, connects to the server, creates the inactive streams and waits for one answer.
// Failures may leave objects behind in the state, which the destructor releases.
bool PipeWireStream::connect(const StreamRequest& request, const Targets& targets, StreamLost lost, std::string& error)
{
    pw_init(nullptr, nullptr);
    State& s = *state;
    s.loop = pw_thread_loop_new("brisant-pw", nullptr);
    if (s.loop == nullptr || (s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0)) == nullptr ||
        pw_thread_loop_start(s.loop) < 0) {
        error = "PipeWire could not be set up";
        return false;
    }
    s.coreEvents.version = PW_VERSION_CORE_EVENTS;
    s.coreEvents.done = [](void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<State*>(data);
        if (id == PW_ID_CORE && seq == self->syncSeq) {
            self->synced = true;
            pw_thread_loop_signal(self->loop, false);
        }
    };
    s.coreEvents.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<State*>(data);
        if (id != PW_ID_CORE)
            return;
        self->failed = true;
        // PipeWire reports errors as negative errno values, hence the sign change for strerror.
        self->failure = std::string("PipeWire: ") + (message != nullptr ? message : std::strerror(-res));
        self->markLost(res == -EPIPE ? "The PipeWire server went away" : self->failure);
        pw_thread_loop_signal(self->loop, false);
    };
    s.captureEvents.version = PW_VERSION_STREAM_EVENTS;
    s.captureEvents.process = &State::onCaptureProcess;
    s.playbackEvents.version = PW_VERSION_STREAM_EVENTS;
    s.playbackEvents.process = &State::onPlaybackProcess;
    // Captures nothing, so it converts to a plain function pointer and can serve both event
    // tables.
    const auto stateChanged = [](void* data, pw_stream_state, pw_stream_state now, const char* message) {
        auto* self = static_cast<State*>(data);
        if (now != PW_STREAM_STATE_ERROR)
            return;
        self->failed = true;
        self->failure = std::string("PipeWire stream error: ") + (message != nullptr ? message : "unknown");
        self->markLost(self->failure);
        pw_thread_loop_signal(self->loop, false);
    };
    s.captureEvents.state_changed = stateChanged;
    s.playbackEvents.state_changed = stateChanged;

    // Held until the round trip is over, so events run only during the wait and cannot meet a
    // half-built state.
    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect(s.context, nullptr, 0);
    if (s.core == nullptr) {
        // The early returns have to unlock, because the destructor joins the loop's thread, which
        // needs the lock to finish.
        pw_thread_loop_unlock(s.loop);
        error = std::string("No PipeWire server: ") + std::strerror(errno);
        return false;
    }
    pw_core_add_listener(s.core, &s.coreHook, &s.coreEvents, &s);

    // Both sides carry the same group, such as "brisant-4242-0", so that one driver runs them.
    // Comparing their cycles in onPlaybackProcess depends on this.
    const std::string group = "brisant-" + std::to_string(getpid()) + "-" + std::to_string(groupCounter.fetch_add(1));
    // Fractions of a second, as PipeWire expects: "256/48000" asks for cycles of 256 frames, and
    // the rate below reads "1/48000".
    const std::string latency = std::to_string(s.chunk) + "/" + std::to_string(static_cast<long>(request.sampleRate));
    const std::string rate = "1/" + std::to_string(static_cast<long>(request.sampleRate));
    const auto makeStream = [&](const char* name, const char* category, const std::string& target, std::uint32_t channels,
                                pw_direction direction, spa_hook& hook, const pw_stream_events& events) -> pw_stream* {
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category,
                                                 PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, name,
                                                 PW_KEY_NODE_DESCRIPTION, name, PW_KEY_APP_NAME, "brisant",
                                                 PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_GROUP, group.c_str(),
                                                 PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_RATE, rate.c_str(),
                                                 nullptr);
        // Takes over props whether or not it succeeds, so they are not freed here.
        pw_stream* stream = pw_stream_new(s.core, name, props);
        if (stream == nullptr)
            return nullptr;
        pw_stream_add_listener(stream, &hook, &events, &s);
        // The format description is built inside this array, which must therefore last until
        // pw_stream_connect has returned.
        std::array<std::uint8_t, 1024> buffer{};
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        spa_audio_info_raw info{};
        // Interleaved 32-bit floats are the single format offered; the process callbacks count on
        // it when they read datas[0] as one float block.
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = std::min<std::uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
        info.rate = static_cast<std::uint32_t>(request.sampleRate);
        setPositions(info);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // The streams begin inactive, so no cycle comes before start. The mapped buffers provide
        // the data pointers, and RT_PROCESS runs the process callbacks on the data thread.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                                                        PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1) < 0) {
            // The stream is destroyed here because the caller stores only the null result and the
            // destructor would not find it.
            spa_hook_remove(&hook);
            pw_stream_destroy(stream);
            return nullptr;
        }
        return stream;
    };
    bool made = true;
    if (s.inChannels > 0)
        made = (s.capture = makeStream("brisant-capture", "Capture", targets.source, s.inChannels, PW_DIRECTION_INPUT,
                                       s.captureHook, s.captureEvents)) != nullptr;
    if (made && s.outChannels > 0)
        made = (s.playback = makeStream("brisant-playback", "Playback", targets.sink, s.outChannels,
                                        PW_DIRECTION_OUTPUT, s.playbackHook, s.playbackEvents)) != nullptr;
    // A capture stream already made when playback fails stays in the state for the destructor.
    if (!made) {
        pw_thread_loop_unlock(s.loop);
        error = "PipeWire refused the stream";
        return false;
    }
    // One round trip: the server has the streams (or said why not) when it answers.
    s.syncSeq = pw_core_sync(s.core, PW_ID_CORE, 0);
    timespec deadline{};
    // An absolute time, so wakeups that bring no answer do not lengthen the wait.
    pw_thread_loop_get_time(s.loop, &deadline, static_cast<std::int64_t>(kOpenWaitMs) * SPA_NSEC_PER_MSEC);
    while (!s.synced && !s.failed)
        if (pw_thread_loop_timed_wait_full(s.loop, &deadline) == -ETIMEDOUT)
            break;
    const bool ok = s.synced && !s.failed;
    if (ok)
        s.lost = std::move(lost);  // a loss is news only for a stream that opened
    else
        error = s.failed ? s.failure : "The PipeWire server did not answer";
    pw_thread_loop_unlock(s.loop);
    return ok;
}

// Activates both sides unless the connection or a stream has failed since the open, in which case
// it returns false with the recorded reason.
bool PipeWireStream::start(std::string& error)
{
    State& s = *state;
    pw_thread_loop_lock(s.loop);
    const bool dead = s.failed;
    if (!dead) {
        // Set before the streams are activated, so that the first cycle already reaches the
        // callback.
        s.running.store(true);
        if (s.capture != nullptr)
            pw_stream_set_active(s.capture, true);
        if (s.playback != nullptr)
            pw_stream_set_active(s.playback, true);
    }
    pw_thread_loop_unlock(s.loop);
    if (dead)
        error = s.failure;
    return !dead;
}

// Leaves the streams active and only keeps them away from the callback; the playback side goes on
// with silence. Must not be called from within the callback, as it would wait for itself.
void PipeWireStream::stop()
{
    state->running.store(false);
    // A callback under way finishes its cycle's work; none starts after this.
    while (state->inside.load())
        std::this_thread::yield();
}

// Releases things in reverse order of creation: streams, core, thread, context, loop. The callback
// is silenced first, and user is not used after that.
PipeWireStream::~PipeWireStream()
{
    State& s = *state;
    if (s.loop == nullptr)
        return;
    stop();
    // These only queue messages to the server (a dead or frozen one reads none of them) and take
    // the streams off the data thread, which never waits on the server.
    pw_thread_loop_lock(s.loop);
    if (s.capture != nullptr) {
        // With the hook unlinked, the state changes caused by destroying the stream are not
        // reported as a loss.
        spa_hook_remove(&s.captureHook);
        pw_stream_destroy(s.capture);
    }
    if (s.playback != nullptr) {
        spa_hook_remove(&s.playbackHook);
        pw_stream_destroy(s.playback);
    }
    if (s.core != nullptr) {
        spa_hook_remove(&s.coreHook);
        pw_core_disconnect(s.core);
    }
    pw_thread_loop_unlock(s.loop);
    // Joins the loop's thread, hence the unlock before it; the context can then go without anyone
    // using it.
    pw_thread_loop_stop(s.loop);
    if (s.context != nullptr)
        pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
}

}  // namespace brisant
