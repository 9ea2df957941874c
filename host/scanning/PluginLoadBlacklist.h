// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

namespace Brisant4
{

// The plugins that crashed or hung the host the first time they were used: while being loaded into
// a slot (instance and state) or in their first block. A scan reads metadata only, so this is
// where a plugin's code first runs.
//
// Before such a step the host writes a marker naming the plugin ("loading-<pid>.xml" in its data
// folder) and removes it after. A host that dies inside the step leaves its marker behind; the
// next host to start finds it and blacklists the plugin, with the reason written to "doscan.txt"
// and the host log, when the host died of a fault signal (SIGSEGV, SIGABRT, ...), which renames
// the marker to "crashed-<pid>.xml" on its way out. A host ended from outside (a termination
// signal, which removes the marker, or SIGKILL, which leaves it as it was) blames nothing, so
// only a crash counts. A step still running after `hangLimit` is blacklisted at
// once as hung (the host may never get further); should it end after all, the entry goes again.
// Blocks are not watched for hangs: their length is the engine's to choose.
// Entries live in "blacklisted-plugins.xml" and hold while the plugin's file (an LV2 bundle
// folder, a VST3 bundle) keeps the modification time it had: a plugin that was updated is tried
// again.
//
// Threads: the message thread begins and ends steps and asks for refusals; the scan job's thread
// asks for refusals too (under `lock`); a watchdog thread of its own watches the running step.
class PluginLoadBlacklist
{
public:
    explicit PluginLoadBlacklist (juce::File dataFolder, std::chrono::milliseconds hangLimit = std::chrono::seconds (30));
    ~PluginLoadBlacklist();

    // A step of a plugin's first use; ends (and removes the marker) when destroyed.
    class Step
    {
    public:
        Step (Step&& other) noexcept : owner (std::exchange (other.owner, nullptr)) {}
        Step& operator= (Step&&) = delete;
        ~Step()
        {
            if (owner != nullptr)
                owner->endStep();
        }

    private:
        friend class PluginLoadBlacklist;
        explicit Step (PluginLoadBlacklist& list) : owner (&list) {}
        PluginLoadBlacklist* owner;
    };

    // `what` completes "it crashed the plugin host while ...", e.g. "being loaded".
    [[nodiscard]] Step begin (const juce::PluginDescription& description, const juce::String& what, bool watchForHang);

    // Why the plugin is refused; nothing when it is not blacklisted.
    std::optional<juce::String> refusalFor (const juce::PluginDescription& description) const;

    // The identifiers of every entry (for the known-plugin list's own blacklist).
    juce::StringArray identifiers() const;

private:
    struct Entry
    {
        juce::String identifier;
        juce::int64 fileTime = 0;
        juce::String reason;
    };

    void endStep();
    void takeOverMarkersOfEndedHosts();
    void add (const Entry& entry, const juce::String& name);
    void remove (const juce::String& identifier, juce::int64 fileTime);
    std::vector<Entry> readEntries() const;
    void writeEntries (const std::vector<Entry>& entries) const;
    void watch();
    void writeScanLog (const juce::String& line) const;

    const juce::File folder;
    const juce::File entriesFile;
    const juce::File markerFile;
    const juce::File crashedFile; // the marker's name once a fault signal ended the host inside the step
    const std::chrono::milliseconds hangLimit;

    mutable std::mutex lock;
    std::vector<Entry> entries;
    // The running step, for the watchdog.
    std::optional<Entry> running;
    juce::String runningName;
    juce::String runningWhat;
    juce::uint64 stepNumber = 0;
    bool watchingForHang = false;
    std::chrono::steady_clock::time_point runningSince;
    bool declaredHung = false;
    bool quitting = false;
    std::condition_variable wake;
    std::mutex entriesChange; // orders the watchdog's entry for a hung step against the step's end
    std::thread watchdog;
};

} // namespace Brisant4
