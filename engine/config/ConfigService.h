#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brisant {

// The JSON document behind config.json. Users replace their own top-level member of root,
// set clean to false and call write at once.
class ConfigService {
public:
    ConfigService() = default;
    ~ConfigService();
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    bool load();
    bool write();
    nlohmann::json getSection(const std::string& key) const;
    // Replaces one top-level member and writes the document. A root that is not an object (the
    // unreadable file was kept aside when it was loaded) becomes one.
    void setSection(const std::string& key, nlohmann::json value);
    std::optional<std::string> getPluginState(const std::string& id) const;
    bool setPluginState(const std::string& id, const std::string& state);
    void clearPluginState(const std::string& id);

    bool clean = true;
    nlohmann::json root;
    std::string path;
    std::string runtimeDir;

private:
    nlohmann::json& pluginStates();
};

}  // namespace brisant
