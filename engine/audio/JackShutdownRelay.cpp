// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/JackShutdownRelay.h"

#include <dlfcn.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace brisant {

namespace {

constexpr auto kRelayInterval = std::chrono::milliseconds(100);

struct Registration {
    jack_client_t* client;
    JackShutdownCallback handler;
    void* argument;
    bool portAudio;  // relayed while a stop runs
    bool serverGone = false;
    bool active = true;  // false once deactivated: PortAudio's terminate destroys what the handler signals
};

// Never destroyed: a JACK watch thread left behind on a frozen server, or JACK's own threads, may
// still come here while the process exits, after static destructors ran.
std::mutex& registryLock = *new std::mutex;
std::vector<Registration>& registry = *new std::vector<Registration>;

// JACK's shutdown of one client. The engine's JACK clients all join the one default server, so
// the others' server is gone too: that is noted for them as well, as JACK's notice to another
// client can come later than this one or, when another client of the process is opened
// meanwhile, not at all (JACK's library then closes the dead server's clients by itself).
void relayShutdown(void* client)
{
    std::lock_guard guard(registryLock);
    for (Registration& entry : registry) {
        const bool told = entry.client == client || (entry.portAudio && !entry.serverGone);
        if (!told)
            continue;
        entry.serverGone = true;
        if (entry.active)
            entry.handler(entry.argument);
    }
}

template <typename Function>
Function library(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

bool JackShutdownRelay::serverGone(void* client)
{
    std::lock_guard guard(registryLock);
    return std::any_of(registry.begin(), registry.end(),
                       [client](const Registration& entry) { return entry.client == client && entry.serverGone; });
}

void JackShutdownRelay::clientClosed(void* client)
{
    std::lock_guard guard(registryLock);
    std::erase_if(registry, [client](const Registration& entry) { return entry.client == client; });
}

void JackShutdownRelay::whileStopping(const std::function<void()>& work)
{
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
    std::thread relay([&] {
        std::unique_lock guard(lock);
        while (!wake.wait_for(guard, kRelayInterval, [&] { return finished; })) {
            guard.unlock();
            {
                std::lock_guard registryGuard(registryLock);
                for (const Registration& entry : registry)
                    if (entry.portAudio && entry.serverGone && entry.active)
                        entry.handler(entry.argument);
            }
            guard.lock();
        }
    });
    work();
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    wake.notify_one();
    relay.join();
}

}  // namespace brisant

extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback handler, void* argument)
{
    using OnShutdown = void (*)(jack_client_t*, JackShutdownCallback, void*);
    static const auto real = brisant::library<OnShutdown>("jack_on_shutdown");
    if (real == nullptr)
        return;
    Dl_info owner{};
    const bool portAudio = dladdr(reinterpret_cast<void*>(handler), &owner) != 0 && owner.dli_fname != nullptr &&
                           std::string_view(owner.dli_fname).find("libportaudio") != std::string_view::npos;
    {
        std::lock_guard guard(brisant::registryLock);
        brisant::registry.push_back({client, handler, argument, portAudio});
    }
    real(client, &brisant::relayShutdown, client);
}

// PortAudio's terminate deactivates its client and asserts that this worked; after it the
// client's handler (and the condition it signals) is gone, so it is never relayed again.
extern "C" int jack_deactivate(jack_client_t* client)
{
    using Deactivate = int (*)(jack_client_t*);
    static const auto real = brisant::library<Deactivate>("jack_deactivate");
    {
        std::lock_guard guard(brisant::registryLock);
        for (brisant::Registration& entry : brisant::registry)
            if (entry.client == client)
                entry.active = false;
    }
    if (real != nullptr && !brisant::JackShutdownRelay::serverGone(client))
        real(client);
    return 0;
}
