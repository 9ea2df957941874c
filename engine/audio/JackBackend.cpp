// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/JackBackend.h"

#include "audio/JackStream.h"
#include "audio/PortAudioLibrary.h"

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brisant {

namespace {

// Lists the clients of a JACK server as audio devices and opens streams on them. A refresh sends a
// short-lived client to the server on a worker thread and waits a bounded time, so a frozen server
// cannot block the caller. The ports it brings back are grouped by owning client into found,
// sources and sinks, which share one index. Opening a stream uses that index to pick the ports to
// connect, so it relies on the server name and lists of the last refresh.
struct PortInfo {
    std::string name;
    bool output = false;  // the client's output: a source for our inputs
    bool physical = false;
};

}  // namespace

// Returns the server named by the environment, or "default" when the variable is unset or empty.
// When it holds kNoJackServer, the last name seen is returned instead, so that marker never
// reaches a caller as a server name.
std::string currentJackServer()
{
    // Never destroyed: a watch thread left behind on a frozen server may ask while the process exits.
    static auto* lock = new std::mutex;
    static auto* last = new std::string("default");
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    std::lock_guard hold(*lock);
    if (named == nullptr || *named == '\0')
        *last = "default";
    else if (std::string(named) != PortAudioLibrary::kNoJackServer)
        *last = named;
    return *last;
}

// One look at the server by a client of its own, shared with the thread that asks.
struct JackBackend::Probe {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    bool reached = false;
    double rate = 0;
    jack_nframes_t period = 0;
    std::vector<PortInfo> ports;

    void run(const std::string& serverName, const std::string& clientName)
    {
        // JackNoStartServer makes the open fail when no server runs, rather than launching one
        // just to list devices.
        jack_status_t status{};
        jack_client_t* client = jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                 &status, serverName.c_str());
        std::vector<PortInfo> list;
        double sampleRate = 0;
        jack_nframes_t bufferSize = 0;
        if (client != nullptr) {
            sampleRate = jack_get_sample_rate(client);
            bufferSize = jack_get_buffer_size(client);
            // Flags of 0 ask for ports of both directions. The call returns null when nothing
            // matches, which leaves the list empty though the server was reached.
            if (const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0)) {
                for (const char** name = names; *name != nullptr; ++name) {
                    jack_port_t* port = jack_port_by_name(client, *name);
                    const int flags = port != nullptr ? jack_port_flags(port) : 0;
                    list.push_back({*name, (flags & JackPortIsOutput) != 0, (flags & JackPortIsPhysical) != 0});
                }
                jack_free(names);
            }
            // It answered just now: closing it is safe.
            jack_client_close(client);
        }
        // The lock is taken only after the last call to the server. Held earlier, a frozen server
        // would keep it and block refresh, which takes it to look at done.
        std::lock_guard hold(lock);
        reached = client != nullptr;
        rate = sampleRate;
        period = bufferSize;
        ports = std::move(list);
        done = true;
        answered.notify_all();
    }
};

JackBackend::JackBackend(std::shared_ptr<JackClientNames> ownClients) : ownClients(std::move(ownClients)) {}

JackBackend::~JackBackend() = default;

// Returns false with all lists empty when the server cannot be reached or does not answer in time.
bool JackBackend::refresh()
{
    found.clear();
    sources.clear();
    sinks.clear();
    defaultInput = defaultOutput = -1;
    // At most one probe is left hanging: while it is unfinished no new thread starts. Once it is
    // done its result is ignored, being possibly old, and a fresh probe runs.
    if (pending) {
        std::lock_guard hold(pending->lock);
        if (!pending->done)
            return false;  // the server still holds the last probe: it does not answer
    }
    serverName = currentJackServer();
    auto probe = std::make_shared<Probe>();
    const std::string clientName = "brisant-list-" + std::to_string(::getpid());
    // The worker captures copies and shares ownership of the probe, so it can outlive this call
    // and even the backend once detached.
    std::thread worker([probe, server = serverName, clientName] { probe->run(server, clientName); });
    std::unique_lock hold(probe->lock);
    // The predicate covers an answer that came before the wait began as well as spurious wakeups.
    if (!probe->answered.wait_for(hold, std::chrono::milliseconds(kProbeWaitMs), [&] { return probe->done; })) {
        hold.unlock();
        // Left to finish when the server answers; the next refresh looks whether it has.
        worker.detach();
        pending = probe;
        return false;
    }
    hold.unlock();
    // After the join nobody else touches the probe, so its fields are read below without the lock.
    worker.join();
    pending.reset();
    if (!probe->reached)
        return false;

    // One device per client with audio ports, in the server's port order; the engine's own
    // clients are none.
    std::vector<std::string> clients;
    std::vector<bool> physical;
    for (const PortInfo& port : probe->ports) {
        // JACK's full port names have the form client:port; "system:capture_1" belongs to the
        // client "system".
        const auto colon = port.name.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string owner = port.name.substr(0, colon);
        if (ownClients->has(owner))
            continue;
        auto at = std::find(clients.begin(), clients.end(), owner);
        // For a new owner this equals the old size, which is the position the four appends below
        // fill. They must stay together, since clients, physical, sources and sinks are read with
        // one index.
        std::size_t index = static_cast<std::size_t>(at - clients.begin());
        if (at == clients.end()) {
            clients.push_back(owner);
            physical.push_back(false);
            sources.emplace_back();
            sinks.emplace_back();
        }
        (port.output ? sources : sinks)[index].push_back(port.name);
        if (port.physical)
            physical[index] = true;
    }
    // One period of the server in seconds: 1024 frames at 48000 Hz give about 0.0213. It serves as
    // both the low and the high latency, since the period belongs to the server and not to a
    // device.
    const double latency = probe->rate > 0 ? static_cast<double>(probe->period) / probe->rate : 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        BackendDevice& device = found.emplace_back();
        device.name = device.description = clients[i];
        // Directions swap here: a port that is an output for its client is something to record
        // from, so sources count as input channels.
        device.maxInputChannels = static_cast<std::int32_t>(sources[i].size());
        device.maxOutputChannels = static_cast<std::int32_t>(sinks[i].size());
        device.defaultLowInputLatency = device.defaultHighInputLatency = device.maxInputChannels > 0 ? latency : 0;
        device.defaultLowOutputLatency = device.defaultHighOutputLatency = device.maxOutputChannels > 0 ? latency : 0;
        device.defaultSampleRate = probe->rate;
    }
    // The hardware's client ("system") by default, else the first with channels that way.
    auto pick = [&](bool input) {
        // A physical client is returned as soon as it is met, even after others with channels;
        // first is the fallback, and it stays -1 when no client has channels that way.
        std::int32_t first = -1;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if ((input ? found[i].maxInputChannels : found[i].maxOutputChannels) == 0)
                continue;
            if (physical[i])
                return static_cast<std::int32_t>(i);
            if (first < 0)
                first = static_cast<std::int32_t>(i);
        }
        return first;
    };
    defaultInput = pick(true);
    defaultOutput = pick(false);
    return true;
}

std::unique_ptr<BackendStream> JackBackend::open(const StreamRequest& request, AudioCallback callback, void* user, StreamLost lost,
                                                 std::string& error)
{
    // A side that asks for channels with a negative device passes the check and simply gets no
    // ports to connect. Only a non-negative index past the end of found is an error, and it must
    // be caught before sources and sinks are indexed.
    auto valid = [&](std::int32_t device) { return device >= 0 && static_cast<std::size_t>(device) < found.size(); };
    if ((request.inputChannels > 0 && request.inputDevice >= 0 && !valid(request.inputDevice)) ||
        (request.outputChannels > 0 && request.outputDevice >= 0 && !valid(request.outputDevice))) {
        error = "Invalid device";
        return nullptr;
    }
    JackStream::Ports ports;
    if (request.inputChannels > 0 && request.inputDevice >= 0)
        ports.sources = sources[static_cast<std::size_t>(request.inputDevice)];
    if (request.outputChannels > 0 && request.outputDevice >= 0)
        ports.sinks = sinks[static_cast<std::size_t>(request.outputDevice)];
    return JackStream::open(serverName, request, std::move(ports), callback, user, std::move(lost), ownClients, error);
}

}  // namespace brisant
