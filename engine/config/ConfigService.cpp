// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/ConfigService.h"

#include "config/ConfigWriter.h"
#include "config/StoredFile.h"

#include "core/Log.h"

#include <iostream>
#include <stdexcept>

namespace brisant {

namespace {

constexpr int kCurrentVersion = 4;
constexpr const char* kVersionKey = "version";
constexpr const char* kPluginStateKey = "pluginState";
constexpr const char* kNotInitialized = "ConfigService is not initialized with a valid path.";
// How long changes are gathered before they go to the disk: a profile change from the settings
// window or a plugin load stores several sections within a few milliseconds.
constexpr std::uint64_t kGatherMs = 200;

// Pretty-printing costs memory quadratic in the nesting depth and recursion linear in it, so a
// damaged file nested thousands of levels deep would sink the next write. Real settings are a
// handful of levels deep.
constexpr int kMaxNestingDepth = 100;

struct NestingTooDeep : std::runtime_error {
    NestingTooDeep() : std::runtime_error("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels") {}
};

bool limitNesting(int depth, nlohmann::json::parse_event_t event, nlohmann::json&)
{
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxNestingDepth)
        throw NestingTooDeep();
    return true;
}

std::string serialize(const nlohmann::json& value)
{
    // Invalid UTF-8 in a stored string must not throw out of a write (the destructor writes too).
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Services store their sections over a document that does not parse, so the file the user had is
// put aside first (from the bytes read: the path is not opened again): a damaged config is
// replaced, never lost.
void keepUnreadableText(const std::string& path, const std::string& text)
{
    if (text.empty())
        return;
    const std::string keptPath = path + ".bad";
    if (ConfigWriter::replace(keptPath, text))
        log::warn("Kept the unreadable config as {}", keptPath);
    else
        log::warn("Could not keep the unreadable config as {}", keptPath);
}

}  // namespace

ConfigService::ConfigService() = default;

ConfigService::ConfigService(uv_loop_t& loop) : writer(std::make_unique<ConfigWriter>())
{
    writeTimer.init(uv_timer_init, &loop);
    writeTimer->data = this;
}

// Shutdown waits for the disk: what is unsaved goes to the writer, which finishes in order; a
// write of it that failed is tried once more here.
ConfigService::~ConfigService()
{
    writeTimer.reset();
    if (!writer) {
        if (!clean)
            write();
        return;
    }
    if (!clean)
        handOver();
    writer->finish();
    if (writer->lastWriteFailed())
        ConfigWriter::writeNow(writePath(), serialize(root));
}

bool ConfigService::load()
{
    const StoredFile file = StoredFile::read(path, maxFileBytes);
    if (file.state == StoredFile::State::Missing) {
        log::warn("Can not read from specified config path: {}", path);
        return false;
    }
    if (file.state == StoredFile::State::Refused) {
        // The user's settings may be in there: they are never written over.
        storedFileKept = true;
        log::warn("Can not read from specified config path: {} ({}); running on defaults: the file is left as it is, and "
                  "this run's settings go to {}", path, file.reason, writePath());
        return false;
    }

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(file.text, limitNesting);
    } catch (const nlohmann::json::exception& e) {
        // A syntax error, or a number too large for a double (the library's out_of_range error).
        log::warn("Fail to parse config from {}, reason: {}", path, e.what());
        keepUnreadableText(path, file.text);
        return false;
    } catch (const NestingTooDeep& e) {
        log::warn("Fail to parse config from {}, reason: {}", path, e.what());
        keepUnreadableText(path, file.text);
        return false;
    }

    const bool current = document.is_object() && document.contains(kVersionKey) && document[kVersionKey] == kCurrentVersion;
    if (!current) {
        log::warn("Config version not found, updating config.");
        if (document.is_object()) {
            document.erase("Vst3PluginPanel");
            document.erase("slots");
        }
        // Throws the library's type error for a top level that is neither an object nor null;
        // root stays null then, so the services can still store their sections.
        if (!document.is_object() && !document.is_null())
            keepUnreadableText(path, file.text);
        document[kVersionKey] = kCurrentVersion;
    }
    root = std::move(document);
    return true;
}

std::string ConfigService::writePath() const
{
    return storedFileKept ? path + ".new" : path;
}

bool ConfigService::write()
{
    if (writer) {
        handOver();
        return true;
    }
    if (!ConfigWriter::writeNow(writePath(), serialize(root)))
        return false;
    clean = true;
    return true;
}

// The text is taken on the loop thread, which owns the document; the disk is the writer's, which
// writes the texts in the order they were handed over.
void ConfigService::handOver()
{
    if (writeTimer)
        uv_timer_stop(writeTimer.get());
    writer->hand(writePath(), serialize(root));
    clean = true;
}

void ConfigService::scheduleWrite()
{
    if (!writeTimer) {
        write();
        return;
    }
    if (uv_is_active(writeTimer.asHandle()) == 0)
        uv_timer_start(writeTimer.get(), &ConfigService::onWriteTimer, kGatherMs, 0);
}

void ConfigService::onWriteTimer(uv_timer_t* timer)
{
    auto* self = static_cast<ConfigService*>(timer->data);
    if (self != nullptr && !self->clean)
        self->handOver();
}

nlohmann::json ConfigService::getSection(const std::string& key) const
{
    if (root.is_object()) {
        if (auto it = root.find(key); it != root.end())
            return *it;
    }
    return nullptr;
}

void ConfigService::setSection(const std::string& key, nlohmann::json value)
{
    if (!root.is_object())
        root = nlohmann::json::object();
    root[key] = std::move(value);
    clean = false;
    scheduleWrite();
}

std::optional<std::string> ConfigService::getPluginState(const std::string& id) const
{
    if (runtimeDir.empty()) {
        log::warn(kNotInitialized);
        return std::nullopt;
    }
    if (root.is_object()) {
        if (auto states = root.find(kPluginStateKey); states != root.end() && states->is_object()) {
            if (auto state = states->find(id); state != states->end() && state->is_string())
                return state->get<std::string>();
        }
    }
    log::info("Read no vst preset");
    return std::nullopt;
}

bool ConfigService::setPluginState(const std::string& id, const std::string& state)
{
    if (runtimeDir.empty()) {
        log::warn(kNotInitialized);
        return false;
    }
    pluginStates()[id] = state;
    clean = false;
    return true;
}

void ConfigService::clearPluginState(const std::string& id)
{
    if (runtimeDir.empty()) {
        log::warn(kNotInitialized);
        return;
    }
    auto& states = pluginStates();
    if (states.erase(id) > 0) {
        std::cerr << serialize(states) << std::endl;
        clean = false;
    }
}

nlohmann::json& ConfigService::pluginStates()
{
    // A hand-edited file may hold something other than an object here; it cannot hold states.
    auto& states = root[kPluginStateKey];
    if (!states.is_object())
        states = nlohmann::json::object();
    return states;
}

}  // namespace brisant
