#pragma once

#include <functional>

namespace brisant {

// Lets PortAudio's JACK host API give up a stream whose server died, so that PortAudio can be
// terminated and find the server again when it returns.
//
// PortAudio stops a JACK stream by raising a flag for its process callback and waiting on a
// condition (up to ten minutes) for the callback's answer; with the server gone no process
// callback comes. Its shutdown handler raises "JACK is down" and signals that condition, but
// JACK calls it once, at the moment the server goes, which is before anyone stops the stream:
// the signal is lost and the stop waits out the ten minutes. The engine therefore wraps the
// handler PortAudio registers (jack_on_shutdown is defined here, see the source) and hands the
// shutdown to it again while a stop runs; the handler is idempotent. Only PortAudio's handler is
// wrapped (other JACK clients of the process keep theirs as they are), and only for a client
// whose server really shut down, so the stop of a stream on a live (or merely stalled) server is
// not touched.
//
// PortAudio's terminate asserts that jack_deactivate succeeds, which it does not once the server
// is gone, so the source defines that too: the library's own call runs, success is reported
// (jack_client_close and jack_port_unregister get the same treatment in SoundLibraryNoise).
//
// Threads: any. The relay's registry is guarded by a mutex, held while PortAudio's handler runs,
// so a client is never handed a shutdown after PortAudio deactivated or closed it.
class JackShutdownRelay {
public:
    // Runs work (stopping or closing PortAudio streams) and, until it returns, hands every JACK
    // server's shutdown to PortAudio again a few times a second.
    static void whileStopping(const std::function<void()>& work);
    // Any thread: client is deactivated or closed; its handler is forgotten.
    static void clientClosed(void* client);
};

}  // namespace brisant
