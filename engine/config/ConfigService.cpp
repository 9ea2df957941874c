#include "config/ConfigService.h"

#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace brisant {

namespace {

constexpr int kCurrentVersion = 4;
constexpr const char* kVersionKey = "version";
constexpr const char* kPluginStateKey = "pluginState";
constexpr const char* kNotInitialized = "ConfigService is not initialized with a valid path.";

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

bool writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void syncDirectoryOf(const std::string& path)
{
    auto directory = std::filesystem::path(path).parent_path();
    if (directory.empty())
        directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A crash or a full disk in the middle of a write must leave the previous file whole: the text
// goes to a temporary file beside the target, reaches the disk, and only then replaces it.
bool replaceFile(const std::string& path, const std::string& text)
{
    if (path.empty())
        return false;
    const std::string tempPath = path + ".tmp";
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return false;

    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777);

    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tempPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    syncDirectoryOf(path);
    return true;
}

// Services store their sections over an unreadable document, so the file the user had is put
// aside first: a damaged config is replaced, never lost.
void keepUnreadableFile(const std::string& path)
{
    std::error_code error;
    if (std::filesystem::file_size(path, error) == 0 || error)
        return;
    const std::string keptPath = path + ".bad";
    if (std::filesystem::copy_file(path, keptPath, std::filesystem::copy_options::overwrite_existing, error))
        log::warn("Kept the unreadable config as {}", keptPath);
    else
        log::warn("Could not keep the unreadable config as {}: {}", keptPath, error.message());
}

}  // namespace

ConfigService::~ConfigService()
{
    if (!clean)
        write();
}

bool ConfigService::load()
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log::warn("Can not read from specified config path: {}", path);
        return false;
    }

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in, limitNesting);
    } catch (const nlohmann::json::exception& e) {
        // A syntax error, or a number too large for a double (the library's out_of_range error).
        log::warn("Fail to parse config from {}, reason: {}", path, e.what());
        keepUnreadableFile(path);
        return false;
    } catch (const NestingTooDeep& e) {
        log::warn("Fail to parse config from {}, reason: {}", path, e.what());
        keepUnreadableFile(path);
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
            keepUnreadableFile(path);
        document[kVersionKey] = kCurrentVersion;
    }
    root = std::move(document);
    return true;
}

bool ConfigService::write()
{
    if (!replaceFile(path, serialize(root))) {
        log::warn("Can not write current config to the disk.");
        return false;
    }
    log::info("Config written out, at {}", path);
    clean = true;
    return true;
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
    write();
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
