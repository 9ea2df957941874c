// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/PipeWireDeviceWatch.h"

#include "audio/DeviceNotifications.h"
#include "core/Log.h"

#include <pipewire/pipewire.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace brisant {

namespace {

// Compared as whole strings, so a class that merely begins with one of these does not match.
constexpr std::array<const char*, 4> kDeviceClasses = {"Audio/Sink", "Audio/Source", "Audio/Source/Virtual",
                                                       "Audio/Duplex"};

// Accepts null, which is what the property lookup returns for a node without a media class.
bool isDeviceClass(const char* mediaClass)
{
    if (mediaClass == nullptr)
        return false;
    for (const char* deviceClass : kDeviceClasses)
        if (std::strcmp(mediaClass, deviceClass) == 0)
            return true;
    return false;
}

}  // namespace

// Defined here so that the header needs no PipeWire includes. The listeners point into this
// object, so it is created once in start, reused for each connection and freed after the last
// disconnect.
struct PipeWireDeviceWatch::Hooks {
    spa_hook core{};
    spa_hook registry{};
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
};

PipeWireDeviceWatch::PipeWireDeviceWatch(DeviceNotifications& listener) : listener(listener) {}

// Also cleans up after a start that failed halfway, since each member is null until it is created.
// The connection and the timer are taken down under the lock while the loop still exists.
PipeWireDeviceWatch::~PipeWireDeviceWatch()
{
    if (loop == nullptr)
        return;
    pw_thread_loop_lock(loop);
    disconnect();
    if (timer != nullptr)
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
    pw_thread_loop_unlock(loop);
    // Joins the watch's thread, so the lock must be free by now; afterwards no callback can reach
    // this object.
    pw_thread_loop_stop(loop);
    if (context != nullptr)
        pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    delete hooks;
}

// Prepares the event tables and the retry timer, then starts the thread. The first connection is
// made by the timer on that thread, so true means that the watch runs, not that a server was
// found. What a failed start created stays in the members for the destructor.
bool PipeWireDeviceWatch::start()
{
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("brisant-pw-watch", nullptr);
    if (loop == nullptr)
        return false;
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (context == nullptr)
        return false;
    hooks = new Hooks;
    hooks->coreEvents.version = PW_VERSION_CORE_EVENTS;
    hooks->coreEvents.done = [](void* data, std::uint32_t, int seq) { static_cast<PipeWireDeviceWatch*>(data)->onSynced(seq); };
    hooks->coreEvents.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        static_cast<PipeWireDeviceWatch*>(data)->onCoreError(id, res);
    };
    hooks->registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    hooks->registryEvents.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                      const spa_dict* props) { static_cast<PipeWireDeviceWatch*>(data)->onGlobal(id, type, props); };
    hooks->registryEvents.global_remove = [](void* data, std::uint32_t id) {
        static_cast<PipeWireDeviceWatch*>(data)->onGlobalRemoved(id);
    };
    timer = pw_loop_add_timer(pw_thread_loop_get_loop(loop),
                              [](void* data, std::uint64_t) { static_cast<PipeWireDeviceWatch*>(data)->onTimer(); }, this);
    if (timer == nullptr || pw_thread_loop_start(loop) < 0)
        return false;
    // The timer belongs to a loop that is already running, so it may be changed from this thread
    // only under the lock.
    pw_thread_loop_lock(loop);
    schedule(0);
    pw_thread_loop_unlock(loop);
    return true;
}

// Gives the last description recorded under this identifier, or nothing for one that was not seen.
std::optional<std::string> PipeWireDeviceWatch::friendlyName(const std::string& deviceId) const
{
    std::lock_guard lock(namesLock);
    const auto found = names.find(deviceId);
    if (found == names.end())
        return std::nullopt;
    return found->second;
}

// Arms the timer for a single shot, replacing a pending one. A delay of 3000 becomes 3 s and 0 ns,
// and 1500 becomes 1 s and 500000000 ns.
void PipeWireDeviceWatch::schedule(std::uint64_t delayMs)
{
    // A zero time would disarm the timer: the soonest is a nanosecond.
    timespec value{static_cast<time_t>(delayMs / 1000), static_cast<long>(delayMs % 1000) * 1000000L};
    if (delayMs == 0)
        value.tv_nsec = 1;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, nullptr, false);
}

// Does one of two jobs: it tears down a lost connection, or tries to make one when there is none.
void PipeWireDeviceWatch::onTimer()
{
    // The teardown happens here and not in onCoreError, because that runs inside an event of the
    // very core that is to be disconnected.
    if (lost) {
        lost = false;
        disconnect();
        for (const auto& [id, node] : nodes)
            listener.onDeviceRemoved(node.id);
        // Global ids mean nothing to the next server, so entries kept here could clash with its
        // nodes.
        nodes.clear();
        log::warn("Lost the PipeWire server; looking for it again every {} s", kRetryIntervalMs / 1000);
        schedule(kRetryIntervalMs);
        return;
    }
    if (core == nullptr)
        connect();
}

// A failed attempt books the next one, so the retries go on until a server answers.
void PipeWireDeviceWatch::connect()
{
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        missedOnce = true;
        schedule(kRetryIntervalMs);
        return;
    }
    pw_core_add_listener(core, &hooks->core, &hooks->coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &hooks->registry, &hooks->registryEvents, this);
    synced = false;
    // Sent after the registry request, so its answer arrives once the existing nodes have been
    // announced.
    syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
}

// Safe to repeat, as each pointer is cleared once released. The null core is also what lets
// onTimer connect again.
void PipeWireDeviceWatch::disconnect()
{
    if (registry != nullptr) {
        spa_hook_remove(&hooks->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    if (core != nullptr) {
        spa_hook_remove(&hooks->core);
        pw_core_disconnect(core);
        core = nullptr;
    }
    synced = false;
}

void PipeWireDeviceWatch::onSynced(int seq)
{
    if (synced || seq != syncSeq)
        return;
    synced = true;
    log::info("Watching the PipeWire server's audio devices ({} now)", nodes.size());
    // Worked out before everConnected is set. With a server present at the first try both flags
    // are false and its nodes stay untold; after one failed try missedOnce is true and each node
    // is told as added.
    const bool news = everConnected || missedOnce;
    everConnected = true;
    if (news)
        for (const auto& [id, node] : nodes)
            listener.onDeviceAdded(node.id);
}

void PipeWireDeviceWatch::onCoreError(std::uint32_t id, int res)
{
    // A broken connection is the server gone; other errors concern single requests.
    if (id != PW_ID_CORE || res != -EPIPE || lost)
        return;
    lost = true;
    schedule(0);
}

// Records a device node and tells the listener at once only when the initial listing is over;
// until then onSynced decides whether the nodes are news.
void PipeWireDeviceWatch::onGlobal(std::uint32_t id, const char* type, const spa_dict* props)
{
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
        !isDeviceClass(spa_dict_lookup(props, PW_KEY_MEDIA_CLASS)))
        return;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    // A node without a name is identified by its global id, such as "pipewire:57".
    Node node{std::string("pipewire:") + (name != nullptr ? name : std::to_string(id).c_str()), ""};
    node.description = description != nullptr ? description : node.id;
    {
        // Only names needs the lock, because friendlyName reads it from other threads; nodes stays
        // on the watch's thread.
        std::lock_guard lock(namesLock);
        names[node.id] = node.description;
    }
    // Copied before the node is moved into the map, as the listener still needs it.
    const std::string deviceId = node.id;
    nodes[id] = std::move(node);
    if (synced)
        listener.onDeviceAdded(deviceId);
}

// The server reports only an id, whatever kind of object went away, so ids that are not in nodes
// are ignored.
void PipeWireDeviceWatch::onGlobalRemoved(std::uint32_t id)
{
    const auto found = nodes.find(id);
    if (found == nodes.end())
        return;
    // Copied before the erase, which destroys the node that holds it.
    const std::string deviceId = found->second.id;
    nodes.erase(found);
    if (synced)
        listener.onDeviceRemoved(deviceId);
}

}  // namespace brisant
