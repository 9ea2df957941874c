// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "config/ConfigService.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace brisant {

// One service's own top-level member of config.json. A service is handed its section when it is
// built and can neither read nor replace anyone else's.
//
// Threads: loop thread only.
class ConfigSection {
public:
    ConfigSection(ConfigService& config, std::string key) : config(config), key(std::move(key)) {}

    // A copy of the section; null when the document has none.
    nlohmann::json get() const { return config.getSection(key); }
    // Replaces the section and has the document written.
    void set(nlohmann::json value) { config.setSection(key, std::move(value)); }

    ConfigService& document() const { return config; }
    const std::string& name() const { return key; }

private:
    ConfigService& config;
    std::string key;
};

}  // namespace brisant
