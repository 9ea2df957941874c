// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/JackClientNames.h"

#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisant {

// One open JACK client with its ports: the duplex stream of JackBackend. JACK hands each port's
// samples apart; they are interleaved into buffers allocated at open for the callback, and its
// output taken apart again. A period longer than the one at open is handed to the callback in
// pieces of that one (format().framesPerBuffer stays true).
//
// The server's shutdown notice (jack_on_info_shutdown) marks the stream lost. A client whose server
// died is never called into again: jackd's library frees or remaps what its clients share when
// another client of the process comes or goes, and a call on a dead one then crashes; what it
// holds (its threads, a few hundred KiB) is released by the process exit. Deactivate and close run
// on a thread of their own, which the destructor waits for a bounded time while the server still
// cycles (a few periods tell) and otherwise leaves behind at once: on a server that stopped cycling
// (frozen, or dead with its notice still on the way) that thread calls nothing until the server
// cycles again, and nothing at all once the notice says it died (or after half a minute).
//
// Threads: open and start on the opener's thread; stop and the destructor on the loop thread;
// process on JACK's real-time thread (no lock, no allocation, no system call); the shutdown
// notice on JACK's notification thread.
class JackStream : public BackendStream {
public:
    static constexpr std::uint64_t kCloseWaitMs = 500;
    static constexpr std::uint64_t kCycleWaitMs = 100;  // at most, to see whether the server still cycles

    struct Ports {
        std::vector<std::string> sources;  // the device's ports our inputs connect from
        std::vector<std::string> sinks;    // the device's ports our outputs connect to
    };

    // Opens the client on serverName with the request's channels; null with error set when it
    // cannot.
    static std::unique_ptr<JackStream> open(const std::string& serverName, const StreamRequest& request, Ports ports,
                                            AudioCallback callback, void* user, StreamLost lost,
                                            std::shared_ptr<JackClientNames> ownClients, std::string& error);
    ~JackStream() override;

    bool start(std::string& error) override;
    void stop() override;
    StreamFormat format() const override { return streamFormat; }

    struct State;  // what JACK's threads reach, shared with the closer

private:
    JackStream(std::shared_ptr<State> state, Ports ports, StreamFormat format);

    std::shared_ptr<State> state;
    Ports ports;
    StreamFormat streamFormat;
};

}  // namespace brisant
