// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brisant {

// The clock of one callback, in seconds on the backend's own clock (PortAudio's time info):
// when the first input frame was captured, now, and when the first output frame will be heard.
struct CallbackTime {
    double inputAdc = 0;
    double current = 0;
    double outputDac = 0;
};

// Callback status flags; the values are PortAudio's, so its backend passes them through.
enum CallbackFlag : std::uint32_t {
    kInputUnderflow = 0x1,
    kInputOverflow = 0x2,
    kOutputUnderflow = 0x4,
    kOutputOverflow = 0x8,
};

// The one real-time callback every backend calls: interleaved 32-bit float frames of the channels
// opened (input null without an input side, output null without an output side), frames of each.
// It never blocks, allocates or makes a system call; neither may the backend around it.
using AudioCallback = void (*)(const float* input, float* output, unsigned long frames, const CallbackTime& time,
                               std::uint32_t flags, void* user);

// One device as its backend lists it. name is stable across runs and restarts of a server (what a
// profile stores and finds again); description is what the settings show (the same as name where
// the backend has nothing better).
struct BackendDevice {
    std::string name;
    std::string description;
    std::int32_t maxInputChannels = 0;
    std::int32_t maxOutputChannels = 0;
    double defaultLowInputLatency = 0;
    double defaultLowOutputLatency = 0;
    double defaultHighInputLatency = 0;
    double defaultHighOutputLatency = 0;
    double defaultSampleRate = 0;
};

// What a stream is opened with. Device positions are the backend's own list positions (-1: no
// side); latencies are the suggested ones, in seconds.
struct StreamRequest {
    std::int32_t inputDevice = -1;
    std::int32_t inputChannels = 0;
    std::int32_t outputDevice = -1;
    std::int32_t outputChannels = 0;
    double sampleRate = 44100;
    std::uint32_t framesPerBuffer = 512;
    double inputLatency = 0;
    double outputLatency = 0;
};

// What an open stream runs at, which may differ from the request where the server decides (a
// JACK server's rate and period, a PipeWire graph's quantum).
struct StreamFormat {
    double sampleRate = 0;
    std::uint32_t framesPerBuffer = 0;  // the largest the callback is handed
    double inputLatency = 0;
    double outputLatency = 0;
};

// One open duplex stream of a backend. Not started when it comes from open.
//
// Threads: start runs on the thread that opened the stream (it may wait for a server, as open
// does); stop and the destructor run on the loop thread and return within a bounded time whatever
// the server does (dead, frozen, hung driver): a backend that cannot finish a call on a frozen
// server in time leaves it to a thread of its own, or to the process exit, rather than wait.
// lost may be called from any thread of the backend, at most once per stream.
class BackendStream {
public:
    virtual ~BackendStream() = default;
    // The callback runs from the first period after start until stop returns.
    virtual bool start(std::string& error) = 0;
    // After it returns the callback is not running and will not run again for this stream.
    virtual void stop() = 0;
    virtual StreamFormat format() const = 0;
};

// The sound servers that backends reach natively, told to every backend before a refresh: one
// that also reaches them through an emulation (ALSA's "default", "pipewire", "pulse" and "jack"
// PCMs) leaves those routes out, the native one being the better route.
struct NativeServers {
    bool pipeWire = false;
    bool jack = false;
    // A PipeWire server the PipeWire backend reached earlier in this run does not answer now
    // (frozen, restarting): routes to it are left out still, and nothing asks it meanwhile.
    bool pipeWireSilent = false;
};

// Told when a stream ends by itself (the server died, shut it down or disconnected). Any thread;
// the receiver hands it to the loop.
using StreamLost = std::function<void(const std::string& reason)>;

// A way to the machine's sound devices: one host API of the settings (PortAudio's ALSA and OSS,
// JACK, PipeWire), each written against its own library's documented API.
//
// Threads: loop thread (but the stream's callback and lost), except open, which may run on a
// worker thread of the caller's, one at a time: on a server that does not answer it can wait
// for a few seconds, and the caller gives it up rather than hold the loop.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // The host API's name and type as profiles store them ("JACK Audio Connection Kit", 12).
    virtual std::string hostApiName() const = 0;
    virtual std::int32_t hostApiType() const = 0;

    // Looks for the server or devices again; false when none answers (the host API is then not
    // offered). Bounded in time.
    virtual bool refresh() = 0;
    // The servers other backends reach, told before each refresh.
    virtual void setNativeServers(const NativeServers&) {}

    // What went wrong with the backend's library at the last refresh (PortAudio's initialisation
    // or termination, with its text), for the status; none when nothing did.
    struct Failure {
        enum class Stage { none, initialize, terminate };
        Stage stage = Stage::none;
        std::string text;
    };
    virtual Failure lastFailure() const { return {}; }
    // Valid after a refresh that returned true.
    virtual const std::vector<BackendDevice>& devices() const = 0;
    virtual std::int32_t defaultInputDevice() const = 0;
    virtual std::int32_t defaultOutputDevice() const = 0;

    // Opens a duplex stream that calls callback with user; null with error set when it cannot.
    virtual std::unique_ptr<BackendStream> open(const StreamRequest& request, AudioCallback callback, void* user,
                                                StreamLost lost, std::string& error) = 0;
};

}  // namespace brisant
