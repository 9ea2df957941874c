// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/UvHandle.h"

#include <nlohmann/json.hpp>
#include <uv.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace brisant {

class ConfigWriter;

// The one owner of the JSON document behind config.json. Each service reaches its own top-level
// member through a ConfigSection; the plugins' default states are kept here as well.
//
// A root that is not an object has one policy: it becomes one when a section is stored. The file
// it came from was kept as config.json.bad when it was loaded, so nothing is lost.
//
// A file that is there but was not read (no permission; not a regular file; larger than
// maxFileBytes) is never written over: the engine runs on defaults, and its writes go to
// config.json.new beside it.
//
// Writes: built on a loop, the document gathers the changes of kGatherMs (a burst of sections
// stored one after the other) into one write, which a thread of its own puts on the disk; the
// destructor waits for it and writes what is still unsaved. Built without a loop, every stored
// section is written at once on the caller's thread.
//
// Threads: the thread of the loop it was built on (or the one thread that uses it).
class ConfigService {
public:
    ConfigService();
    explicit ConfigService(uv_loop_t& loop);
    ~ConfigService();
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    // The largest config.json read.
    static constexpr std::size_t maxFileBytes = 16u << 20;

    bool load();
    // Where writes go: path, or beside it when the file there was kept unread.
    std::string writePath() const;
    // Writes the document now. Without a loop on this thread, returning whether it reached the
    // disk; with one, it is handed to the writer's thread at once (true; the log says how it went).
    bool write();
    // Has the document written: with the next gathered write, or now without a loop.
    void scheduleWrite();
    nlohmann::json getSection(const std::string& key) const;
    // Replaces one top-level member and has the document written. A root that is not an object
    // becomes one.
    void setSection(const std::string& key, nlohmann::json value);
    std::optional<std::string> getPluginState(const std::string& id) const;
    bool setPluginState(const std::string& id, const std::string& state);
    void clearPluginState(const std::string& id);

    bool clean = true;
    nlohmann::json root;
    std::string path;
    std::string runtimeDir;

private:
    static void onWriteTimer(uv_timer_t* timer);
    void handOver();
    nlohmann::json& pluginStates();

    bool storedFileKept = false;          // load found a file it did not read
    UvHandle<uv_timer_t> writeTimer;      // with a loop only
    std::unique_ptr<ConfigWriter> writer;  // with a loop only
};

}  // namespace brisant
