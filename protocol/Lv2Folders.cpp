// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/Lv2Folders.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace Brisant4
{

std::string multiarchTriplet()
{
    // The dynamic loader put libc into /lib/<triplet> or /usr/lib/<triplet> on a multiarch system
    // (Debian, Ubuntu) and into /lib64 or /usr/lib elsewhere; the folder it came from is the
    // system's own answer, with no compiler or dpkg needed at run time.
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&std::abort), &info) == 0 || info.dli_fname == nullptr)
        return {};

    const auto folder = std::filesystem::path(info.dli_fname).parent_path().filename().string();
    return folder.find("-linux-") != std::string::npos ? folder : std::string();
}

std::vector<std::string> lv2Folders()
{
    std::vector<std::string> folders;

    if (const char* path = std::getenv("LV2_PATH"); path != nullptr && *path != '\0') {
        std::stringstream entries(path);
        for (std::string entry; std::getline(entries, entry, ':');)
            if (!entry.empty())
                folders.push_back(entry);
        return folders;
    }

    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        folders.push_back((std::filesystem::path(home) / ".lv2").string());
    folders.emplace_back("/usr/local/lib/lv2");
    folders.emplace_back("/usr/lib/lv2");
    if (const auto triplet = multiarchTriplet(); !triplet.empty())
        folders.push_back("/usr/lib/" + triplet + "/lv2");
    return folders;
}

} // namespace Brisant4
