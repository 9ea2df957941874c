// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "config/ConfigSection.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisant {

// The plugin chain as the engine knows it: the slots the host reports and their progress
// states, the folders to scan, the known plugins and the scan's progress; and its persistence in
// its section of config.json ("PluginPanel").
//
// Threads: loop thread only. slotLock guards slots and nothing else, and no other lock is taken
// while it is held.
class PluginChain {
public:
    static constexpr std::int32_t slotCount = 2;

    // Slot progress states (slotStates).
    enum SlotState : std::uint8_t { idle = 0, ready = 1, loading = 2, processing = 3, unloading = 4 };

    explicit PluginChain(ConfigSection config);

    // --- slots ---
    std::optional<juce::PluginDescription> getSlot(std::int32_t slot);
    // Whether slot holds a plugin, without copying its description.
    bool isOccupied(std::int32_t slot);
    std::uint8_t slotState(std::int32_t slot) const;
    // The state of slot to change; null when there is no such slot.
    std::uint8_t* state(std::int32_t slot);
    // The host's list of its slots.
    void setSlots(std::vector<std::optional<juce::PluginDescription>> hostSlots);
    // The host went: every slot empties, and what config.json stores for them is kept.
    void reset();
    // The user's own load or unload of slot ends the hold on its stored assignment.
    void releaseStoredAssignment(std::int32_t slot);

    // --- scanning ---
    void addScanDir(const std::string& directory);
    // An index into the predefined folders, then the user's, then the predefined LV2 ones.
    void removeScanDir(std::size_t index);
    void restoreDefaultScanDirs();
    // Every folder a scan searches, for both formats.
    std::vector<std::string> scanFolders() const;
    // The VST3 folders offered by default: $HOME/.vst3, /usr/lib/vst3, /usr/local/lib/vst3.
    static std::vector<std::string> defaultScanDirs();
    // The LV2 folders offered by default: LV2_PATH's, else $HOME/.lv2, /usr/local/lib/lv2,
    // /usr/lib/lv2 and the system's multiarch /usr/lib/<triplet>/lv2.
    static std::vector<std::string> defaultLv2ScanDirs();

    // --- persistence ---
    void save();
    // Reads the stored lists and returns the stored slot assignment to load, slot by slot.
    std::vector<std::pair<std::int32_t, juce::PluginDescription>> restore();
    static nlohmann::json descriptionToJson(const juce::PluginDescription& description);
    // Nothing when the object is not tagged as a plugin description; throws when it is one that
    // does not load.
    static std::optional<juce::PluginDescription> descriptionFromJson(const nlohmann::json& object);

    ConfigSection& section() { return config; }

    // Scan directory lists, known plugins and scan progress.
    std::vector<std::string> predefinedScanDirs;
    std::vector<std::string> userScanDirs;
    std::vector<std::string> predefinedLv2ScanDirs;
    std::vector<juce::PluginDescription> knownPlugins;
    std::vector<std::string> blacklist;
    bool scanning = false;
    float scanProgress = 0.0f;
    std::string lastFound;
    std::string nowChecking;
    // True from an editor request until the host answers.
    bool editorBusy = false;

private:
    ConfigSection config;
    std::vector<std::optional<juce::PluginDescription>> slots;  // guarded by slotLock
    std::vector<std::uint8_t> slotStates;
    std::mutex slotLock;
    // Per slot: true while what config.json stores for the slot is kept as it is, because the
    // engine's view of the slot is not the user's choice: before a host has restored the slot,
    // after the host was lost, and after a restore that did not load.
    std::vector<bool> storedAssignmentHeld;
};

}  // namespace brisant
