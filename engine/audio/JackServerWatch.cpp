// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/JackServerWatch.h"

#include "audio/DeviceNotifications.h"
#include "audio/JackBackend.h"
#include "core/Log.h"

#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace brisant {

namespace {

// Runs a detached thread that keeps a JACK client open and turns graph changes into added and
// removed calls on the listener. The run loop opens the client and hands it to watch, which
// compares each new list of client names with the last one. JACK's callbacks only set flags under
// the lock and wake that thread. Thread and owner share State through a shared_ptr, and the
// destructor cuts off the listener before it asks the thread to stop.
constexpr const char* kIdPrefix = "jack:";

}  // namespace

struct JackServerWatch::State {
    // Guards every field below but `listener`.
    std::mutex lock;
    std::condition_variable wake;
    // Atomic, so connected() reads it without taking the lock.
    std::atomic<bool> connected{false};
    bool stopping = false;
    bool finished = false;
    bool graphChanged = false;
    bool serverGone = false;
    // Held while the listener is called, so that the destructor never leaves a call running.
    std::mutex listenerLock;
    DeviceNotifications* listener = nullptr;
    std::shared_ptr<JackClientNames> ownClients;

    // The listener must not destroy the watch from inside this call: the destructor takes
    // listenerLock too and would deadlock.
    void tell(bool added, const std::string& client)
    {
        std::lock_guard hold(listenerLock);
        if (listener == nullptr)
            return;
        const std::string id = kIdPrefix + client;
        if (added)
            listener->onDeviceAdded(id);
        else
            listener->onDeviceRemoved(id);
    }

    // Waits for the given time or until something happens; false once stopping.
    bool pause(std::chrono::milliseconds time)
    {
        std::unique_lock hold(lock);
        wake.wait_for(hold, time, [this] { return stopping || graphChanged || serverGone; });
        return !stopping;
    }

    // JACK's notification thread: wakes the watch thread.
    void raise(bool State::*flag)
    {
        // Set under the lock, so that the flag cannot slip in between a waiter's check of its
        // condition and its sleep, which would lose the wakeup.
        std::lock_guard hold(lock);
        this->*flag = true;
        wake.notify_all();
    }

    void run();
    bool watch(jack_client_t* client, bool news);
};

namespace {

// The clients with audio ports, by name, other than this process's own.
std::set<std::string> audioClients(jack_client_t* client, const JackClientNames& own)
{
    // Port names read "client:port", so "system:capture_1" yields "system". The two sets keep each
    // client to one entry and one lookup in own, however many ports it has.
    std::set<std::string> clients;
    std::set<std::string> ours;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (ports == nullptr)
        return clients;
    for (const char** port = ports; *port != nullptr; ++port) {
        const std::string name(*port);
        const auto colon = name.find(':');
        if (colon == std::string::npos)
            continue;
        std::string owner = name.substr(0, colon);
        if (clients.count(owner) != 0 || ours.count(owner) != 0)
            continue;
        if (own.has(owner)) {
            ours.insert(std::move(owner));
            continue;
        }
        clients.insert(std::move(owner));
    }
    jack_free(ports);
    return clients;
}

}  // namespace

void JackServerWatch::State::run()
{
    const std::string name = "brisant-devices-" + std::to_string(::getpid());
    bool everConnected = false;
    bool missedOnce = false;
    for (;;) {
        {
            std::lock_guard hold(lock);
            if (stopping)
                break;
            // Flags left from the previous connection would otherwise make watch report the new
            // server as gone at once.
            graphChanged = serverGone = false;
        }
        jack_status_t status{};
        // The server's name is asked for on each try, so a changed choice of server takes effect
        // at the next connection.
        jack_client_t* client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                 &status, currentJackServer().c_str());
        if (client == nullptr) {
            missedOnce = true;
            if (!pause(std::chrono::milliseconds(kRetryIntervalMs)))
                break;
            continue;
        }
        // False only when the very first open succeeds. If the first fails and the second
        // succeeds, missedOnce makes the clients found there count as added.
        const bool news = everConnected || missedOnce;
        everConnected = true;
        const bool lost = watch(client, news);
        connected = false;
        // A client whose server shut down is left as it is (see JackStream).
        if (!lost)
            jack_client_close(client);
        if (!lost)
            break;
        log::warn("Lost the JACK server; looking for it again every {} s", kRetryIntervalMs / 1000);
        if (!pause(std::chrono::milliseconds(kRetryIntervalMs)))
            break;
    }
    std::lock_guard hold(lock);
    finished = true;
    wake.notify_all();
}

// Follows one connection until the server goes (true) or the watch stops (false).
bool JackServerWatch::State::watch(jack_client_t* client, bool news)
{
    jack_set_client_registration_callback(client, [](const char*, int, void* data) { static_cast<State*>(data)->raise(&State::graphChanged); }, this);
    jack_set_port_registration_callback(client, [](jack_port_id_t, int, void* data) { static_cast<State*>(data)->raise(&State::graphChanged); }, this);
    jack_on_shutdown(client, [](void* data) { static_cast<State*>(data)->raise(&State::serverGone); }, this);
    if (jack_activate(client) != 0)
        return true;
    // Listed after activation, with the callbacks already set: a client that comes during the
    // listing raises graphChanged and is picked up by the next pass.
    std::set<std::string> known = audioClients(client, *ownClients);
    connected = true;
    log::info("Watching the JACK server's audio clients ({} now)", known.size());
    if (news)
        for (const std::string& added : known)
            tell(true, added);
    for (;;) {
        {
            std::unique_lock hold(lock);
            wake.wait(hold, [this] { return stopping || graphChanged || serverGone; });
            if (stopping)
                return false;
            if (serverGone) {
                // Released before the listener is called, as a slow listener would otherwise block
                // raise and the destructor.
                hold.unlock();
                for (const std::string& removed : known)
                    tell(false, removed);
                return true;
            }
            // Cleared before the graph is read, so a change during the reading causes another
            // pass. Several changes may fold into one pass.
            graphChanged = false;
        }
        const std::set<std::string> now = audioClients(client, *ownClients);
        // With known {system, synth} and now {system, drums}, synth is told as removed, then drums
        // as added.
        for (const std::string& removed : known)
            if (now.count(removed) == 0)
                tell(false, removed);
        for (const std::string& added : now)
            if (known.count(added) == 0)
                tell(true, added);
        known = now;
    }
}

JackServerWatch::JackServerWatch(DeviceNotifications& listener, std::shared_ptr<JackClientNames> ownClients)
    : state(std::make_shared<State>())
{
    state->listener = &listener;
    state->ownClients = std::move(ownClients);
}

JackServerWatch::~JackServerWatch()
{
    {
        // Waits for a listener call in progress; after this tell returns without calling, even if
        // the thread lives on.
        std::lock_guard hold(state->listenerLock);
        state->listener = nullptr;
    }
    std::unique_lock hold(state->lock);
    state->stopping = true;
    state->wake.notify_all();
    // The wait releases the lock, which run needs to see stopping and to set finished.
    state->wake.wait_for(hold, std::chrono::milliseconds(kStopWaitMs), [this] { return state->finished; });
}

void JackServerWatch::start()
{
    // Detached: a thread held in a frozen server's JACK call is left behind with its state.
    std::thread([shared = state] { shared->run(); }).detach();
}

bool JackServerWatch::connected() const
{
    return state->connected;
}

std::optional<std::string> JackServerWatch::friendlyName(const std::string& deviceId) const
{
    // Matches only at the start: "jack:system" gives "system", an identifier without the prefix
    // gives nullopt. Whether the client still exists is not checked.
    if (deviceId.rfind(kIdPrefix, 0) != 0)
        return std::nullopt;
    return deviceId.substr(std::string(kIdPrefix).size());
}

}  // namespace brisant

