// PluginPanel: scanning control, and the panel's section of config.json. Everything here runs on
// the loop thread.
#include "plugins/PluginPanel.h"

#include "config/ConfigService.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"

#include "protocol/MessageReader.h"
#include "protocol/MessageWriter.h"
#include "protocol/Lv2Folders.h"
#include "protocol/Messages.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brisant {

namespace {

// Runs plugin scans and moves the panel's folders, known plugins and slot assignments to and from
// the configuration. A scan goes to the host as one message; progress comes back through
// onScanProgress, and onScanResult ends the scan and saves. saveConfig and restoreConfig share the
// keys below and the pair descriptionToJson and descriptionFromJson. Restoring does not fill the
// slots itself: it asks the host to load each stored plugin. For each slot, storedAssignmentHeld
// decides whether a save writes the live contents or keeps the stored entry.
constexpr const char* kSection = "PluginPanel";
constexpr const char* kPredefinedDirsKey = "vst3PreDefinedScanDirs";
constexpr const char* kUserDirsKey = "vst3UserDefinedScanDirs";
// Beside the VST3 keys: a config from before LV2 has none and keeps the default LV2 folders.
constexpr const char* kPredefinedLv2DirsKey = "lv2PreDefinedScanDirs";
constexpr const char* kBlacklistKey = "blacklist";
constexpr const char* kKnownPluginsKey = "vst3KnownPlugins";
constexpr const char* kSlotsKey = "slots";
constexpr const char* kPluginTag = "PLUGIN";

// An empty HOME counts as unset, so the user database is asked next. If that gives no folder
// either, the result is an empty string and defaultScanDirs leaves the home folder out.
std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    // getpwuid returns static storage that a later lookup may overwrite; the return copies the
    // path out of it at once.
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

// Bytes that are not valid UTF-8 are replaced. The default handler would throw instead, and a
// damaged text would then break the very log line or error message that reports it.
std::string dumpCompact(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> PluginPanel::defaultScanDirs()
{
    std::vector<std::string> dirs;
    // The path is made absolute and tidied as text, without asking whether the folder exists: a
    // home of /home/a/../b gives /home/b/.vst3.
    if (const std::string home = homeDirectory(); !home.empty())
        dirs.push_back((std::filesystem::absolute(home) / ".vst3").lexically_normal().string());
    dirs.emplace_back("/usr/lib/vst3");
    dirs.emplace_back("/usr/local/lib/vst3");
    return dirs;
}

std::vector<std::string> PluginPanel::defaultLv2ScanDirs()
{
    return Brisant4::lv2Folders();
}

// --- scanning ---

void PluginPanel::startScan()
{
    // One job for both formats: the host searches every folder for VST3 files and LV2 bundles.
    std::vector<juce::String> paths;
    // The predefined folders come first, then the user's, then the LV2 ones.
    for (const auto* list : {&predefinedScanDirs, &userScanDirs, &predefinedLv2ScanDirs})
        for (const auto& dir : *list)
            paths.push_back(juce::String::fromUTF8(dir.data(), static_cast<int>(dir.size())));
    // Without a folder there is nothing to scan. Returning before the lists below are cleared
    // keeps the known plugins.
    if (paths.empty())
        return;
    // The old results are dropped before the request goes out. The known plugins stay empty until
    // onScanResult brings a new list, and cancelling does not bring the old list back.
    lastFound.clear();
    scanProgress = 0.0f;
    blacklist.clear();
    knownPlugins.clear();
    scanning = true;
    auto message = std::make_unique<Brisant4::PluginScanMessage>();
    message->action = Brisant4::PluginScanMessage::startScan;
    // onScanResult takes over a plugin list only when the result carries this same format value.
    message->format = Brisant4::PluginScanMessage::formatVST3;
    message->paths = std::move(paths);
    sendMessage(std::move(message));
}

// Ends the scan on this side at once, without waiting for the host to confirm. A result that still
// arrives afterwards goes through onScanResult as usual: it can replace the known plugins, and it
// saves.
void PluginPanel::cancelScan()
{
    auto message = std::make_unique<Brisant4::PluginScanMessage>();
    message->action = Brisant4::PluginScanMessage::stopScan;
    message->format = Brisant4::PluginScanMessage::formatVST3;
    sendMessage(std::move(message));
    scanning = false;
}

// Appends without looking for duplicates. The change is in memory only until the next saveConfig.
void PluginPanel::addScanDir(const std::string& directory)
{
    userScanDirs.push_back(directory);
}

// The index counts through the three lists as if they were one: predefined, user, LV2. Each
// subtraction follows a failed range test, so it cannot wrap. With 3 predefined, 1 user and 2 LV2
// folders, index 4 becomes 1 after the first list and 0 after the second, and removes the first
// LV2 folder. An index past the end removes nothing. The folder table in PluginTab numbers its
// rows in the same order, so the two must change together.
void PluginPanel::removeScanDir(std::size_t index)
{
    if (index < predefinedScanDirs.size()) {
        predefinedScanDirs.erase(predefinedScanDirs.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    index -= predefinedScanDirs.size();
    if (index < userScanDirs.size()) {
        userScanDirs.erase(userScanDirs.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    index -= userScanDirs.size();
    if (index < predefinedLv2ScanDirs.size())
        predefinedLv2ScanDirs.erase(predefinedLv2ScanDirs.begin() + static_cast<std::ptrdiff_t>(index));
}

// The user's own folders are left as they are; only the two predefined lists are replaced.
void PluginPanel::restoreDefaultScanDirs()
{
    predefinedScanDirs = defaultScanDirs();
    predefinedLv2ScanDirs = defaultLv2ScanDirs();
}

void PluginPanel::onScanProgress(const Brisant4::PluginScanProgressMessage& message)
{
    lastFound = message.found.toStdString();
    nowChecking = message.scanning.toStdString();
    scanProgress = message.progress;
}

void PluginPanel::onScanResult(const Brisant4::PluginScanResultMessage& message)
{
    editorBusy = false;
    // A result of another format leaves the known plugins alone, but it still ends the scan and
    // saves.
    if (message.format == Brisant4::PluginScanMessage::formatVST3) {
        knownPlugins = message.plugins;
        log::info("Got vst3Descs");
    }
    scanning = false;
    saveConfig();
}

// --- persistence ---

nlohmann::json PluginPanel::descriptionToJson(const juce::PluginDescription& description)
{
    // Only the tag and rawXmlStr are read back by descriptionFromJson. The other members are
    // readable copies; the plugin status for the front-end uses this same object.
    return nlohmann::json{
        {"tag", kPluginTag},
        {"name", description.name.toStdString()},
        {"descriptiveName", description.descriptiveName.toStdString()},
        {"pluginFormatName", description.pluginFormatName.toStdString()},
        {"uniqueId", description.uniqueId},
        {"rawXmlStr", Brisant4::MessageWriter::descriptionText(description).toStdString()},
    };
}

// There are two kinds of refusal. An object without the right tag gives nullopt, and the caller
// skips that entry; a value that is no object, or whose text cannot be parsed, throws and ends the
// caller's whole loop.
std::optional<juce::PluginDescription> PluginPanel::descriptionFromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        throw std::runtime_error("A stored plugin description is not an object: " + dumpCompact(object));
    const auto tag = object.find("tag");
    if (tag == object.end() || !tag->is_string() || tag->get<std::string>() != kPluginTag)
        return std::nullopt;
    // A missing or non-string member throws here, and the callers catch it like the errors thrown
    // by hand.
    const std::string xml = object.at("rawXmlStr").get<std::string>();
    auto description = Brisant4::MessageReader::parseDescription(juce::String::fromUTF8(xml.data(), static_cast<int>(xml.size())));
    if (!description)
        throw std::runtime_error("Could not load plugin description");
    return description;
}

void PluginPanel::saveConfig()
{
    auto* config = findServiceAs<ConfigService>("Config");
    if (config == nullptr)
        return;
    log::info("Saving Config of plugin panel.");
    // A null root passes because assigning a member turns null into an object. On an array or a
    // plain value the same assignment would throw.
    if (!config->root.is_object() && !config->root.is_null()) {
        log::err("Cannot save the plugin panel: the configuration is not an object");
        return;
    }
    // Members this engine does not know are kept: the save starts from the stored section.
    nlohmann::json section = config->getSection(kSection);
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

    // This iterator points into section, so the stored slots must not be replaced before the loop
    // has copied the held entries out of them.
    const auto storedSlots = section.find(kSlotsKey);
    // Built from nothing, so a slot that is empty and not held loses its key. Keys count from 0,
    // while the tab shows slot 0 as number 1.
    nlohmann::json slotsJson = nlohmann::json::object();
    for (std::int32_t i = 0; i < slotCount; ++i) {
        const std::string key = std::to_string(i);
        // Suppose slot 0 has a stored plugin and the host goes away: resetSlots empties the slot
        // and sets its hold, so a save copies the stored entry. Once the user unloads slot 0 the
        // hold is gone, and the next save drops the entry.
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
            log::info("Saving slot #{}: Empty", i);
        }
    }
    section[kSlotsKey] = std::move(slotsJson);
    config->root[kSection] = std::move(section);
    // The section was assigned straight into root, so the change is marked by hand before the
    // write.
    config->clean = false;
    config->write();
}

void PluginPanel::restoreConfig()
{
    editorBusy = false;
    auto* config = findServiceAs<ConfigService>("Config");
    if (config == nullptr)
        return;
    const nlohmann::json section = config->getSection(kSection);
    // Nothing has been stored yet: the lists keep the values they have.
    if (section.is_null())
        return;
    if (!section.is_object()) {
        log::err("Failed to load config: the stored \"{}\" is not an object", kSection);
        return;
    }
    // For these lists a missing key means an empty list, not the defaults.
    predefinedScanDirs = stringList(section, kPredefinedDirsKey);
    userScanDirs = stringList(section, kUserDirsKey);
    if (section.contains(kPredefinedLv2DirsKey))
        predefinedLv2ScanDirs = stringList(section, kPredefinedLv2DirsKey);
    blacklist = stringList(section, kBlacklistKey);

    knownPlugins.clear();
    // The known plugins and the slots have a try block each, so a damaged plugin list does not
    // keep the slots from loading. Entries read before the error stay.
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
    // A missing member becomes null, which the loop below treats as having no slots.
    const nlohmann::json slotsJson = slotsMember != section.end() ? *slotsMember : nlohmann::json();
    log::info("TRYING TO LOAD: \"{}\"", dumpCompact(slotsJson));
    // An entry that throws ends the loop: if slot 1 is damaged, slot 0 has been requested and the
    // slots after 1 are not.
    try {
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
            // requestLoad, not loadPlugin: a restore is not the user's choice and must leave the
            // hold alone. While the slot is held, a save during a slow or failed load keeps the
            // stored entry.
            requestLoad(i, *description);
        }
    } catch (const std::exception& e) {
        log::err("Failed to load config: {}", e.what());
    }
}

}  // namespace brisant
