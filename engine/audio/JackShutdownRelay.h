// SPDX-License-Identifier: GPL-3.0-or-later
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
// relayed so, and only for a client whose server really shut down (JACK told it or another
// client of the process: the engine's clients share one server), so the stop of a stream on a
// live (or merely stalled) server is not touched. Other clients' handlers are called as JACK
// calls them.
//
// A client whose server shut down is not called into again: JACK's library (jackd's) keeps what
// its clients share in memory of the process that every client's open and close can remap or
// release, and a dead client's deactivate, close or port removal then crashes once another JACK
// client of the process (the device watch's) has come or gone. PortAudio's terminate asserts that
// these calls succeed, so jack_deactivate (here), jack_client_close and jack_port_unregister
// (SoundLibraryNoise) report success and skip the library for such a client, which is left as it
// is: a little memory and its idle threads per server that died.
//
// Threads: any. The relay's registry is guarded by a mutex, held while PortAudio's handler runs,
// so a client is never handed a shutdown after PortAudio deactivated or closed it.
class JackShutdownRelay {
public:
    // Runs work (stopping or closing PortAudio streams) and, until it returns, hands every JACK
    // server's shutdown to PortAudio again a few times a second.
    static void whileStopping(const std::function<void()>& work);
    // Any thread: JACK said that client's server shut down.
    static bool serverGone(void* client);
    // Any thread: client is closed; its handler is forgotten.
    static void clientClosed(void* client);
};

}  // namespace brisant
