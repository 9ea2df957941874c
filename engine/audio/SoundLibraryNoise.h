// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace brisant {

// Keeps what the ALSA and JACK libraries print on their own off the console. Looking for devices,
// PortAudio makes ALSA try every configured PCM and JACK try to reach a server; without a card
// or a server that is about a hundred lines on standard error before the engine's first. The
// handlers installed here count those messages instead; the service logs one summary line.
//
// It also keeps a JACK server that went away from ending the engine: PortAudio asserts that
// closing its JACK client succeeds when it terminates, which it cannot once the server is gone
// (PortAudio is terminated and initialised again to find a server that came back). The engine
// provides jack_client_close (see the source), which reports success once the client is gone
// whatever the library says.
//
// Threads: install on the main thread before PortAudio is initialised; the handlers run on
// whichever thread the libraries call them (the count is atomic).
class SoundLibraryNoise {
public:
    static void install();
    // Messages counted since the last call.
    static std::uint64_t takeCount();
};

}  // namespace brisant
