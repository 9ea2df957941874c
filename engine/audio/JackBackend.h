// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/JackClientNames.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisant {

// The JACK server as a host API of its own, on libjack: "JACK Audio Connection Kit", type 12, as
// PortAudio named it, so that stored profiles and the status stay as they are. Its devices are the
// server's clients with audio ports other than the engine's own ("system", and on PipeWire's JACK
// its nodes): a client's output ports are the device's input channels, its input ports the
// output channels. The stream is a client "PortAudio" (ports in_N, out_N, connected to the
// device's ports in order), the name tests and users connect to.
//
// A JACK client cannot choose its rate: a stream asked for another opens at the server's and says
// so once. Which server: JACK_DEFAULT_SERVER as it is at each refresh, else "default"; no server
// is ever started.
//
// A server that does not answer (stopped, hung) holds every libjack call that talks to it: the
// refresh asks on a thread of its own and waits a bounded time for it (a probe still held is not
// repeated, the host API is then not offered); opening runs on the caller's worker thread (see
// AudioBackend); closing waits a bounded time and otherwise leaves the close to its thread.
//
// Threads: loop thread, but open (a worker thread of the caller's, one at a time) and what the
// stream says (JackStream.h).
// Any thread: the JACK server the engine's clients join: JACK_DEFAULT_SERVER, else "default";
// the name that keeps PortAudio's JACK host from the server (PortAudioLibrary) is never taken,
// the last one seen stands while it is set.
std::string currentJackServer();

class JackBackend : public AudioBackend {
public:
    static constexpr const char* kHostApiName = "JACK Audio Connection Kit";
    static constexpr std::int32_t kHostApiType = 12;
    static constexpr const char* kStreamClientName = "PortAudio";
    static constexpr std::uint64_t kProbeWaitMs = 500;

    explicit JackBackend(std::shared_ptr<JackClientNames> ownClients);
    ~JackBackend() override;

    std::string hostApiName() const override { return kHostApiName; }
    std::int32_t hostApiType() const override { return kHostApiType; }
    bool refresh() override;
    const std::vector<BackendDevice>& devices() const override { return found; }
    std::int32_t defaultInputDevice() const override { return defaultInput; }
    std::int32_t defaultOutputDevice() const override { return defaultOutput; }
    std::unique_ptr<BackendStream> open(const StreamRequest& request, AudioCallback callback, void* user, StreamLost lost,
                                        std::string& error) override;

    struct Probe;  // one look at the server, shared with its thread

private:
    std::shared_ptr<JackClientNames> ownClients;
    // Loop thread; open reads them (the caller opens only after a refresh, never during one).
    std::string serverName = "default";
    std::vector<BackendDevice> found;
    std::vector<std::vector<std::string>> sources;  // per device: its output ports, our inputs
    std::vector<std::vector<std::string>> sinks;    // per device: its input ports, our outputs
    std::int32_t defaultInput = -1;
    std::int32_t defaultOutput = -1;
    std::shared_ptr<Probe> pending;  // a probe the server has not answered yet
};

}  // namespace brisant
