// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Test support for programs that load the project's test plugins into a real Brisant4: the
// description of a test plugin as the host's scan writes it. The including target defines
// DESCRIBE_VST3 (the describe-vst3 program) and TEST_PLUGIN_DIR (where the bundles are built).
#include "protocol/MessageReader.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace brisant::testing {

// bundle: a file name in TEST_PLUGIN_DIR, e.g. "BrisantGain.vst3". Empty when the program gave no
// description of it.
inline std::optional<juce::PluginDescription> testPluginDescription(const std::string& bundle)
{
    const std::string command = std::string(DESCRIBE_VST3) + " '" + TEST_PLUGIN_DIR + "/" + bundle + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> chunk{};
    while (pipe != nullptr) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe);
        if (n == 0)
            break;
        output.append(chunk.data(), n);
    }
    if (pipe != nullptr)
        ::pclose(pipe);
    return Brisant4::MessageReader::parseDescription(juce::String(output.substr(0, output.find("\n%%\n"))));
}

}  // namespace brisant::testing
