// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/SoundLibraryNoise.h"

#include "audio/JackServerWatch.h"
#include "audio/JackShutdownRelay.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <jack/jack.h>

#include <atomic>

namespace brisant {

namespace {

std::atomic<std::uint64_t> messages{0};

void countAlsa(const char*, int, const char*, int, const char*, ...)
{
    messages.fetch_add(1, std::memory_order_relaxed);
}

void countJack(const char*)
{
    messages.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void SoundLibraryNoise::install()
{
    snd_lib_error_set_handler(&countAlsa);
    jack_set_error_function(&countJack);
    jack_set_info_function(&countJack);
}

std::uint64_t SoundLibraryNoise::takeCount()
{
    return messages.exchange(0, std::memory_order_relaxed);
}

}  // namespace brisant

// PortAudio's JACK host API asserts (and so aborts the process) when closing its client fails,
// which it does when the client's server died. The client is gone either way; the library's own
// close runs and frees what it can, unless the server is known gone (see JackShutdownRelay).
extern "C" int jack_client_close(jack_client_t* client)
{
    using Close = int (*)(jack_client_t*);
    static const auto real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "jack_client_close"));
    const bool serverGone = brisant::JackShutdownRelay::serverGone(client);
    brisant::JackShutdownRelay::clientClosed(client);
    if (real != nullptr && !serverGone)
        real(client);
    brisant::JackServerWatch::ownClientClosed(client);  // after: its ports are gone by now
    return 0;
}

// The same for the ports of a stream whose open failed half-way because the server stopped
// answering for a while (a hung or stopped server): PortAudio unregisters them and asserts that
// this worked.
extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port)
{
    using Unregister = int (*)(jack_client_t*, jack_port_t*);
    static const auto real = reinterpret_cast<Unregister>(dlsym(RTLD_NEXT, "jack_port_unregister"));
    if (real != nullptr && !brisant::JackShutdownRelay::serverGone(client))
        real(client, port);
    return 0;
}
