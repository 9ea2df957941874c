// SPDX-License-Identifier: GPL-3.0-or-later
// PluginChain: the slots, the scan folders and known plugins, and their section of config.json.
#include "plugins/PluginChain.h"

#include "core/Log.h"

#include "protocol/Lv2Folders.h"
#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace brisant {

namespace {

// Keeps what the engine knows of the plugin chain in memory and moves it to and from one JSON
// section. After a host connects, restore() fills the folder, blacklist and known-plugin lists and
// hands back the stored slot entries, which the caller has to load; the slots themselves fill
// later through setSlots(). save() goes the other way, and for each slot it consults a hold flag
// to decide between the entry already stored and the slot's present content. That flag starts set,
// is cleared by releaseStoredAssignment() and is set again by reset(), so losing a host does not
// wipe the stored chain.
constexpr const char* kPredefinedDirsKey = "vst3PreDefinedScanDirs";
constexpr const char* kUserDirsKey = "vst3UserDefinedScanDirs";
// Beside the VST3 keys: a config from before LV2 has none and keeps the default LV2 folders.
constexpr const char* kPredefinedLv2DirsKey = "lv2PreDefinedScanDirs";
constexpr const char* kBlacklistKey = "blacklist";
constexpr const char* kKnownPluginsKey = "vst3KnownPlugins";
// An object keyed by the slot index in decimal, "0" and "1"; a slot without a key is one with
// nothing to load.
constexpr const char* kSlotsKey = "slots";
constexpr const char* kPluginTag = "PLUGIN";

// HOME wins over the password database, and an empty HOME counts as unset. When neither gives a
// directory the result is an empty string, which callers must check for.
std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

// The strings of an array member; a missing member gives an empty list, entries that are not
// strings are left out.
std::vector<std::string> stringList(const nlohmann::json& section, const char* key)
{
    std::vector<std::string> list;
    const auto member = section.find(key);
    if (member == section.end())
        return list;
    // A member of the wrong type costs just that one list: it is logged and read as empty, and the
    // rest of the section still loads.
    if (!member->is_array()) {
        log::warn("Ignored the stored \"{}\": it is not a list", key);
        return list;
    }
    for (const auto& entry : *member) {
        if (entry.is_string())
            list.push_back(entry.get<std::string>());
        else
            log::warn("Ignored an entry of the stored \"{}\" that is not a text: {}", key,
                      entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return list;
}

// The replace handler puts U+FFFD in place of invalid UTF-8. With the library's default handler
// dump() would throw on such text, and a mere log line or error message could then abort the work
// around it.
std::string dumpCompact(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> PluginChain::defaultScanDirs()
{
    std::vector<std::string> dirs;
    // absolute() resolves a relative HOME against the working directory, and lexically_normal()
    // folds dot segments without touching the disk: /home/a/../b gives /home/b/.vst3. Without a
    // home directory the entry is left out, so that no path relative to nothing is offered.
    if (const std::string home = homeDirectory(); !home.empty())
        dirs.push_back((std::filesystem::absolute(home) / ".vst3").lexically_normal().string());
    dirs.emplace_back("/usr/lib/vst3");
    dirs.emplace_back("/usr/local/lib/vst3");
    return dirs;
}

std::vector<std::string> PluginChain::defaultLv2ScanDirs()
{
    return Brisant4::lv2Folders();
}

// The vectors are sized with parentheses on purpose: braces would make lists of the given values
// instead of slotCount elements. Each hold flag starts true, so a save made before the user
// touches a slot writes its stored entry back unchanged.
PluginChain::PluginChain(ConfigSection config)
    : predefinedScanDirs(defaultScanDirs()),
      predefinedLv2ScanDirs(defaultLv2ScanDirs()),
      config(std::move(config)),
      slots(slotCount),
      slotStates(slotCount, idle),
      storedAssignmentHeld(slotCount, true)
{
}

std::optional<juce::PluginDescription> PluginChain::getSlot(std::int32_t slot)
{
    // The description is copied out under the lock, so the caller's copy stays valid when
    // setSlots() or reset() replaces the slot afterwards.
    std::lock_guard guard(slotLock);
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size())
        return std::nullopt;
    return slots[static_cast<std::size_t>(slot)];
}

bool PluginChain::isOccupied(std::int32_t slot)
{
    std::lock_guard guard(slotLock);
    return slot >= 0 && static_cast<std::size_t>(slot) < slots.size() && slots[static_cast<std::size_t>(slot)].has_value();
}

std::uint8_t PluginChain::slotState(std::int32_t slot) const
{
    // An unknown slot reads as idle rather than failing. Unlike slots, slotStates keeps its
    // slotCount elements for good, so the two bounds checks can differ.
    return slot >= 0 && static_cast<std::size_t>(slot) < slotStates.size() ? slotStates[static_cast<std::size_t>(slot)] : std::uint8_t{idle};
}

std::uint8_t* PluginChain::state(std::int32_t slot)
{
    // The pointer goes straight into slotStates, which is not resized after construction, so it
    // stays usable as long as the chain exists.
    return slot >= 0 && static_cast<std::size_t>(slot) < slotStates.size() ? &slotStates[static_cast<std::size_t>(slot)] : nullptr;
}

// The list is taken over whole, including its length, which is why the slot getters check against
// slots.size() and not slotCount.
void PluginChain::setSlots(std::vector<std::optional<juce::PluginDescription>> hostSlots)
{
    std::lock_guard guard(slotLock);
    slots = std::move(hostSlots);
}

void PluginChain::reset()
{
    // The slots empty because the host went, not because the user emptied them.
    std::fill(storedAssignmentHeld.begin(), storedAssignmentHeld.end(), true);
    {
        std::lock_guard guard(slotLock);
        for (auto& slot : slots)
            slot.reset();
    }
    // With the states back at idle, the first load sent to the next host is not preceded by an
    // unload of a plugin that host does not have.
    std::fill(slotStates.begin(), slotStates.end(), std::uint8_t{idle});
}

// From here on save() writes what the slot holds, or drops its entry when it is empty. The hold
// returns only with reset(); an index out of range is ignored.
void PluginChain::releaseStoredAssignment(std::int32_t slot)
{
    if (slot >= 0 && slot < slotCount)
        storedAssignmentHeld[static_cast<std::size_t>(slot)] = false;
}

std::vector<std::string> PluginChain::scanFolders() const
{
    std::vector<std::string> folders;
    // The order of the three lists is the numbering removeScanDir() expects, so both must change
    // together. Folders that occur in two lists appear twice.
    for (const auto* list : {&predefinedScanDirs, &userScanDirs, &predefinedLv2ScanDirs})
        folders.insert(folders.end(), list->begin(), list->end());
    return folders;
}

void PluginChain::addScanDir(const std::string& directory)
{
    userScanDirs.push_back(directory);
}

void PluginChain::removeScanDir(std::size_t index)
{
    if (index < predefinedScanDirs.size()) {
        predefinedScanDirs.erase(predefinedScanDirs.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    // Subtracting the length of each list passed turns the index into one for the next list. With
    // 3 predefined and 2 user folders, index 4 becomes 1, the second user folder, and index 5
    // becomes 0 in the LV2 list. An index past the last list removes nothing.
    index -= predefinedScanDirs.size();
    if (index < userScanDirs.size()) {
        userScanDirs.erase(userScanDirs.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    index -= userScanDirs.size();
    if (index < predefinedLv2ScanDirs.size())
        predefinedLv2ScanDirs.erase(predefinedLv2ScanDirs.begin() + static_cast<std::ptrdiff_t>(index));
}

void PluginChain::restoreDefaultScanDirs()
{
    // Both predefined lists are replaced, which brings back removed entries; the user's own
    // folders stay.
    predefinedScanDirs = defaultScanDirs();
    predefinedLv2ScanDirs = defaultLv2ScanDirs();
}

// --- persistence ---

nlohmann::json PluginChain::descriptionToJson(const juce::PluginDescription& description)
{
    // Only the tag and rawXmlStr are read back by descriptionFromJson(); the other members repeat
    // parts of the description in readable form.
    return nlohmann::json{
        {"tag", kPluginTag},
        {"name", description.name.toStdString()},
        {"descriptiveName", description.descriptiveName.toStdString()},
        {"pluginFormatName", description.pluginFormatName.toStdString()},
        {"uniqueId", description.uniqueId},
        {"rawXmlStr", Brisant4::MessageWriter::descriptionText(description).toStdString()},
    };
}

std::optional<juce::PluginDescription> PluginChain::descriptionFromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        throw std::runtime_error("A stored plugin description is not an object: " + dumpCompact(object));
    const auto tag = object.find("tag");
    if (tag == object.end() || !tag->is_string() || tag->get<std::string>() != kPluginTag)
        return std::nullopt;
    // A missing or non-string member makes the JSON library throw, so it ends in the same handlers
    // as XML that does not parse.
    const std::string xml = object.at("rawXmlStr").get<std::string>();
    auto description = Brisant4::MessageReader::parseDescription(juce::String::fromUTF8(xml.data(), static_cast<int>(xml.size())));
    if (!description)
        throw std::runtime_error("Could not load plugin description");
    return description;
}

void PluginChain::save()
{
    log::info("Saving Config of plugin panel.");
    // Members this engine does not know are kept: the save starts from the stored section.
    nlohmann::json section = config.get();
    // Indexing by key throws on a JSON value that is neither an object nor null, so anything else
    // stored here is replaced by an empty object first.
    if (!section.is_object())
        section = nlohmann::json::object();
    section[kPredefinedDirsKey] = predefinedScanDirs;
    section[kUserDirsKey] = userScanDirs;
    section[kPredefinedLv2DirsKey] = predefinedLv2ScanDirs;
    section[kBlacklistKey] = blacklist;
    nlohmann::json known = nlohmann::json::array();
    for (const auto& description : knownPlugins)
        known.push_back(descriptionToJson(description));
    section[kKnownPluginsKey] = std::move(known);

    // This iterator points at the old slots inside section. The new ones are therefore built in a
    // separate object and put in place after the loop, when the old entries are no longer needed.
    const auto storedSlots = section.find(kSlotsKey);
    nlohmann::json slotsJson = nlohmann::json::object();
    for (std::int32_t i = 0; i < slotCount; ++i) {
        const std::string key = std::to_string(i);
        if (storedAssignmentHeld[static_cast<std::size_t>(i)]) {
            // Not the user's choice: what is stored stays, whatever the slot shows now.
            if (storedSlots != section.end() && storedSlots->is_object() && storedSlots->contains(key)) {
                log::info("Saving slot #{}: kept as stored", i);
                slotsJson[key] = storedSlots->at(key);
            } else {
                log::info("Saving slot #{}: Empty", i);
            }
        } else if (const auto description = getSlot(i)) {
            log::info("Saving slot #{}: {}", i, description->name.toStdString());
            slotsJson[key] = descriptionToJson(*description);
        } else {
            // No key is written for an empty slot, and restore() takes the absence as nothing to
            // load.
            log::info("Saving slot #{}: Empty", i);
        }
    }
    section[kSlotsKey] = std::move(slotsJson);
    config.set(std::move(section));
}

std::vector<std::pair<std::int32_t, juce::PluginDescription>> PluginChain::restore()
{
    editorBusy = false;
    std::vector<std::pair<std::int32_t, juce::PluginDescription>> toLoad;
    const nlohmann::json section = config.get();
    // With nothing stored yet, the lists keep what they hold, which after construction means the
    // default folders.
    if (section.is_null())
        return toLoad;
    if (!section.is_object()) {
        log::err("Failed to load config: the stored \"{}\" is not an object", config.name());
        return toLoad;
    }
    predefinedScanDirs = stringList(section, kPredefinedDirsKey);
    userScanDirs = stringList(section, kUserDirsKey);
    if (section.contains(kPredefinedLv2DirsKey))
        predefinedLv2ScanDirs = stringList(section, kPredefinedLv2DirsKey);
    blacklist = stringList(section, kBlacklistKey);

    knownPlugins.clear();
    // Known plugins and slots have separate handlers, so a broken entry in one does not keep the
    // other from loading. Entries read before the broken one stay in the list.
    try {
        if (const auto known = section.find(kKnownPluginsKey); known != section.end()) {
            if (!known->is_array())
                throw std::runtime_error(std::string("\"") + kKnownPluginsKey + "\" is not a list");
            for (const auto& entry : *known) {
                if (auto description = descriptionFromJson(entry))
                    knownPlugins.push_back(std::move(*description));
                else
                    log::warn("Skipped a known plugin that is not tagged as a plugin description");
            }
        }
    } catch (const std::exception& e) {
        log::err("Failed to load config: {}", e.what());
    }

    const auto slotsMember = section.find(kSlotsKey);
    // A missing member becomes a null value, which logs as "null" and fails the is_object() test
    // below for every slot.
    const nlohmann::json slotsJson = slotsMember != section.end() ? *slotsMember : nlohmann::json();
    log::info("TRYING TO LOAD: \"{}\"", dumpCompact(slotsJson));
    try {
        // An untagged entry skips its slot, while one that throws ends the loop: if slot 1 is
        // broken, slot 0 is still returned. The hold flags are not touched here, so a held entry
        // that could not be read is still written back by the next save.
        for (std::int32_t i = 0; i < slotCount; ++i) {
            const std::string key = std::to_string(i);
            if (!slotsJson.is_object() || !slotsJson.contains(key))
                continue;
            const auto description = descriptionFromJson(slotsJson.at(key));
            if (!description) {
                log::warn("Skipped slot #{}: its entry is not tagged as a plugin description", i);
                continue;
            }
            log::info("Loading plugin: {}", description->name.toStdString());
            toLoad.emplace_back(i, std::move(*description));
        }
    } catch (const std::exception& e) {
        log::err("Failed to load config: {}", e.what());
    }
    return toLoad;
}

}  // namespace brisant
