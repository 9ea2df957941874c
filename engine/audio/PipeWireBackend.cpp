// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PipeWireBackend.h"

#include "audio/PipeWireStream.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace brisant {

namespace {

// The graph's quanta at the default rate: PipeWire's smallest sensible and its default.
constexpr double kLowLatencyFrames = 256;
// Both figures are divided by a device's rate to give its latencies in seconds: at 48000 Hz, 256
// frames make about 5.3 ms and 1024 frames about 21.3 ms.
constexpr double kHighLatencyFrames = 1024;
// Also the rate reported for a node that states none of its own.
constexpr double kGraphRate = 48000;

// A missing key reads as an empty string, so callers can compare the result or test empty()
// without a null check.
std::string lookup(const spa_dict* props, const char* key)
{
    const char* value = spa_dict_lookup(props, key);
    return value != nullptr ? value : "";
}

// A positive count or rate property; 0 when absent or nonsense.
std::int32_t number(const std::string& text, long limit)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol leaves end at the start of the text when it finds no digits. Text after the digits is
    // accepted, so "48000 Hz" gives 48000, while "abc", "-2" and a value above limit give 0. The
    // limit must itself fit 32 bits, as the cast relies on it.
    return end != text.c_str() && value > 0 && value <= limit ? static_cast<std::int32_t>(value) : 0;
}

// The "name" of a default-node value ({ "name": "alsa_output.pci-0000_00_1f.3.analog-stereo" }).
std::string defaultNodeName(const char* value)
{
    // A null value means the property was removed, which leaves no default.
    if (value == nullptr)
        return "";
    spa_json outer{};
    spa_json object{};
    spa_json_init(&outer, value, std::strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0)
        return "";
    char key[64];
    // Walks the object's keys in whatever order they come; a key or value that cannot be read ends
    // the search with an empty name.
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        }
        // The value of any other key has to be consumed too, or the next pass would read it as a
        // key.
        const char* skipped = nullptr;
        if (spa_json_next(&object, &skipped) <= 0)
            break;
    }
    return "";
}

}  // namespace

// Holds the connection, the listeners and the results of one refresh. The loop's thread fills the
// results while run waits; refresh reads them once run has returned true. It has to stay at one
// address while connected, because the listeners are registered with this as their data.
struct PipeWireBackend::Listing {
    struct Node {
        std::string name;
        std::string description;
        std::string mediaClass;
        std::int32_t channels = 0;  // audio.channels
        double rate = 0;            // audio.rate
        std::int32_t inPorts = 0;
        std::int32_t outPorts = 0;
        std::int32_t monitorPorts = 0;  // output ports that repeat an input: a sink's monitor
    };
    // Ports are collected as they come and matched to nodes only after the round trips, so the
    // order in which the server announces nodes and ports does not matter.
    struct Port {
        std::uint32_t node = 0;
        bool input = false;
        bool monitor = false;
    };

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_metadata* metadata = nullptr;
    spa_hook coreHook{};
    spa_hook registryHook{};
    spa_hook metadataHook{};
    // libpipewire keeps pointers to these tables instead of copying them, so they live as long as
    // the listeners that use them.
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
    pw_metadata_events metadataEvents{};
    // The number of the latest sync request; the done event that carries it ends the wait in
    // roundTrip.
    int syncSeq = -1;
    bool synced = false;
    bool failed = false;
    // Keyed by the global id, which is what a port's node.id property refers to.
    std::map<std::uint32_t, Node> nodes;
    std::vector<Port> ports;
    std::string defaultSource;
    std::string defaultSink;

    ~Listing();
    bool run();
    bool roundTrip(timespec& deadline);
    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
};

// Copes with a run that stopped at any step, since each pointer stays null until its object
// exists. Proxies go before the core that carries them, and the context goes once the thread that
// uses it has ended.
PipeWireBackend::Listing::~Listing()
{
    if (loop == nullptr)
        return;
    pw_thread_loop_lock(loop);
    if (metadata != nullptr) {
        // The hook is unlinked first so that destroying the proxy cannot call back into this
        // object.
        spa_hook_remove(&metadataHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    }
    if (registry != nullptr) {
        spa_hook_remove(&registryHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
        spa_hook_remove(&coreHook);
        pw_core_disconnect(core);
    }
    pw_thread_loop_unlock(loop);
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock must be
    // released by now.
    pw_thread_loop_stop(loop);
    if (context != nullptr)
        pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}

// Asks the server for an answer and waits for it. The server handles requests in order, so its
// answer proves that everything asked for earlier has been dealt with. The caller must hold the
// loop's lock, which the wait gives up while it sleeps. Returns false on a timeout or a connection
// error.
bool PipeWireBackend::Listing::roundTrip(timespec& deadline)
{
    // Cleared before the request so that the answer to an earlier round trip does not count for
    // this one.
    synced = false;
    syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
    while (!synced && !failed)
        if (pw_thread_loop_timed_wait_full(loop, &deadline) == -ETIMEDOUT)
            return false;
    return synced && !failed;
}

// Connects and collects the server's nodes, ports and defaults, blocking the caller until the
// answers are in, an error comes or the deadline passes. On false the results may be partial. What
// was created is left for the destructor to release.
bool PipeWireBackend::Listing::run()
{
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("brisant-pw-list", nullptr);
    if (loop == nullptr || (context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0)) == nullptr ||
        pw_thread_loop_start(loop) < 0)
        return false;
    coreEvents.version = PW_VERSION_CORE_EVENTS;
    // Only the answer to the current request wakes the waiting thread; a done event with another
    // number is ignored.
    coreEvents.done = [](void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Listing*>(data);
        if (id == PW_ID_CORE && seq == self->syncSeq) {
            self->synced = true;
            pw_thread_loop_signal(self->loop, false);
        }
    };
    coreEvents.error = [](void* data, std::uint32_t id, int, int, const char*) {
        auto* self = static_cast<Listing*>(data);
        // Errors on other objects do not end the listing; only one on the core itself does.
        if (id != PW_ID_CORE)
            return;
        self->failed = true;
        pw_thread_loop_signal(self->loop, false);
    };
    registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                               const spa_dict* props) { static_cast<Listing*>(data)->onGlobal(id, type, props); };
    metadataEvents.version = PW_VERSION_METADATA_EVENTS;
    metadataEvents.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
        auto* self = static_cast<Listing*>(data);
        // The session-wide defaults are stored under subject 0, the core's id; properties of other
        // subjects are of no interest here.
        if (subject != PW_ID_CORE || key == nullptr)
            return 0;
        if (std::strcmp(key, "default.audio.source") == 0)
            self->defaultSource = defaultNodeName(value);
        else if (std::strcmp(key, "default.audio.sink") == 0)
            self->defaultSink = defaultNodeName(value);
        return 0;
    };

    // Held from here to the end of the round trips, so the loop's thread handles events only while
    // roundTrip waits, and no answer can slip in before the wait begins.
    pw_thread_loop_lock(loop);
    timespec deadline{};
    // One absolute time for both round trips: if the first takes 200 ms of the 750, the second has
    // 550 left.
    pw_thread_loop_get_time(loop, &deadline, static_cast<std::int64_t>(kRefreshWaitMs) * SPA_NSEC_PER_MSEC);
    core = pw_context_connect(context, nullptr, 0);
    bool ok = core != nullptr;
    if (ok) {
        pw_core_add_listener(core, &coreHook, &coreEvents, this);
        // Asking for the registry makes the server announce its existing globals, and the sync
        // sent afterwards is answered behind them.
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryHook, &registryEvents, this);
        // The first answer brings every global; a second one the default metadata's properties.
        ok = roundTrip(deadline) && (metadata == nullptr || roundTrip(deadline));
    }
    pw_thread_loop_unlock(loop);
    return ok;
}

// The listing loop's thread (while run waits under its lock).
void PipeWireBackend::Listing::onGlobal(std::uint32_t id, const char* type, const spa_dict* props)
{
    if (props == nullptr || type == nullptr)
        return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const std::string mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        // Exact matches only, so application streams and other node classes drop out here, and
        // their ports later find no node to count towards.
        if (mediaClass != "Audio/Source" && mediaClass != "Audio/Source/Virtual" && mediaClass != "Audio/Sink" &&
            mediaClass != "Audio/Duplex")
            return;
        Node node;
        node.name = lookup(props, PW_KEY_NODE_NAME);
        if (node.name.empty())
            return;  // nothing a profile could find again
        node.description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        if (node.description.empty())
            node.description = node.name;
        node.mediaClass = mediaClass;
        // A fallback for a node without ports; refresh prefers the counted ports.
        node.channels = number(lookup(props, PW_KEY_AUDIO_CHANNELS), SPA_AUDIO_MAX_CHANNELS);
        node.rate = number(lookup(props, PW_KEY_AUDIO_RATE), 1000000);
        nodes[id] = std::move(node);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const std::string node = lookup(props, PW_KEY_NODE_ID);
        const std::string direction = lookup(props, PW_KEY_PORT_DIRECTION);
        if (node.empty())
            return;
        // Any direction other than "in" counts as an output port.
        ports.push_back(Port{static_cast<std::uint32_t>(std::strtoul(node.c_str(), nullptr, 10)), direction == "in",
                             lookup(props, PW_KEY_PORT_MONITOR) == "true"});
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && metadata == nullptr &&
               lookup(props, PW_KEY_METADATA_NAME) == "default") {
        // Only the first metadata object named "default" is bound. The bind request goes out
        // during the first round trip, which is why run makes a second one to receive the
        // properties.
        metadata = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (metadata != nullptr)
            pw_metadata_add_listener(metadata, &metadataHook, &metadataEvents, this);
    }
}

// Builds the new list and both defaults in locals and swaps them in under the lock at the end.
// When the server does not answer, an empty list and defaults of -1 replace the old ones and the
// result is false. Device indices from before a refresh may therefore point to another device or
// to none.
bool PipeWireBackend::refresh()
{
    Listing listing;
    const bool answered = listing.run();
    std::vector<BackendDevice> found;
    std::int32_t input = -1;
    std::int32_t output = -1;
    if (answered) {
        // A port whose node was filtered out is skipped. A plain stereo sink with two inputs and
        // two monitors ends with inPorts 2, monitorPorts 2 and outPorts 0.
        for (const auto& port : listing.ports) {
            const auto node = listing.nodes.find(port.node);
            if (node != listing.nodes.end())
                ++(port.input ? node->second.inPorts : port.monitor ? node->second.monitorPorts : node->second.outPorts);
        }
        for (const auto& [id, node] : listing.nodes) {
            // Audio/Duplex counts as both source and sink, and the two Audio/Source classes as
            // source only.
            const bool source = node.mediaClass != "Audio/Sink";
            const bool sink = node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Duplex";
            BackendDevice device;
            device.name = node.name;
            device.description = node.description;
            // A virtual source's outputs are its monitor ports (what is fed into it), a sink's are
            // no input.
            const std::int32_t sourcePorts = node.mediaClass == "Audio/Source/Virtual" ? node.outPorts + node.monitorPorts
                                                                                       : node.outPorts;
            // A source with two output ports reports 2; one that has no ports yet but states
            // audio.channels 2 also reports 2.
            device.maxInputChannels = source ? (sourcePorts > 0 ? sourcePorts : node.channels) : 0;
            device.maxOutputChannels = sink ? (node.inPorts > 0 ? node.inPorts : node.channels) : 0;
            device.defaultSampleRate = node.rate > 0 ? node.rate : kGraphRate;
            device.defaultLowInputLatency = device.defaultLowOutputLatency = kLowLatencyFrames / device.defaultSampleRate;
            device.defaultHighInputLatency = device.defaultHighOutputLatency = kHighLatencyFrames / device.defaultSampleRate;
            // A node with no channels on either side is left out, so it takes up no index.
            if (device.maxInputChannels == 0 && device.maxOutputChannels == 0)
                continue;
            // The index this device is about to get; it counts kept devices, not nodes.
            const auto position = static_cast<std::int32_t>(found.size());
            // The first usable device is taken provisionally, and the one named by the server
            // replaces it whenever it turns up. Later devices no longer match either condition, so
            // the choice stays.
            if (device.maxInputChannels > 0 && (input < 0 || node.name == listing.defaultSource))
                input = position;
            if (device.maxOutputChannels > 0 && (output < 0 || node.name == listing.defaultSink))
                output = position;
            found.push_back(std::move(device));
        }
    }
    std::lock_guard guard(devicesLock);
    deviceList = std::move(found);
    defaultInput = input;
    defaultOutput = output;
    return answered;
}

// Checks the request against the current list and turns its indices into node names, the form in
// which PipeWireStream finds its targets. A negative index means that side is not wanted.
std::unique_ptr<BackendStream> PipeWireBackend::open(const StreamRequest& request, AudioCallback callback, void* user,
                                                     StreamLost lost, std::string& error)
{
    PipeWireStream::Targets targets;
    {
        // Held only while the list is read. Opening the stream can wait on the server, and a
        // refresh should not have to wait for that as well.
        std::lock_guard guard(devicesLock);
        const auto count = static_cast<std::int32_t>(deviceList.size());
        // The comparison with count comes first, so the list is not indexed with a position beyond
        // its end.
        const bool inBad = request.inputDevice >= count || (request.inputDevice >= 0 && request.inputChannels >
                                                            deviceList[static_cast<std::size_t>(request.inputDevice)].maxInputChannels);
        const bool outBad = request.outputDevice >= count || (request.outputDevice >= 0 && request.outputChannels >
                                                              deviceList[static_cast<std::size_t>(request.outputDevice)].maxOutputChannels);
        if (inBad || outBad) {
            error = inBad ? "Invalid number of input channels" : "Invalid number of output channels";
            // An index out of range outranks the channel messages, which would mislead when there
            // is no such device.
            if (request.inputDevice >= count || request.outputDevice >= count)
                error = "Invalid device";
            return nullptr;
        }
        // A side without a device or channels keeps an empty name, which PipeWireStream::open
        // takes as a side not to open.
        if (request.inputDevice >= 0 && request.inputChannels > 0)
            targets.source = deviceList[static_cast<std::size_t>(request.inputDevice)].name;
        if (request.outputDevice >= 0 && request.outputChannels > 0)
            targets.sink = deviceList[static_cast<std::size_t>(request.outputDevice)].name;
    }
    return PipeWireStream::open(request, targets, callback, user, std::move(lost), error);
}

}  // namespace brisant
