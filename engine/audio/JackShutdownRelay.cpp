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
    bool serverGone = false;
};

std::mutex registryLock;
std::vector<Registration> registry;

void relayShutdown(void* client)
{
    std::lock_guard guard(registryLock);
    for (Registration& entry : registry) {
        if (entry.client == client) {
            entry.serverGone = true;
            entry.handler(entry.argument);
        }
    }
}

template <typename Function>
Function library(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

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
                    if (entry.serverGone)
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
    if (dladdr(reinterpret_cast<void*>(handler), &owner) == 0 || owner.dli_fname == nullptr ||
        std::string_view(owner.dli_fname).find("libportaudio") == std::string_view::npos) {
        real(client, handler, argument);
        return;
    }
    {
        std::lock_guard guard(brisant::registryLock);
        brisant::registry.push_back({client, handler, argument});
    }
    real(client, &brisant::relayShutdown, client);
}

// PortAudio's terminate deactivates its client and asserts that this worked; after it the
// client's handler (and the condition it signals) is gone, so it is never relayed again.
extern "C" int jack_deactivate(jack_client_t* client)
{
    using Deactivate = int (*)(jack_client_t*);
    static const auto real = brisant::library<Deactivate>("jack_deactivate");
    brisant::JackShutdownRelay::clientClosed(client);
    if (real != nullptr)
        real(client);
    return 0;
}
