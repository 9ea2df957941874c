// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Brisant4
{

// The URI <-> URID mapping of one plugin instance (and of the UI that shares its features).
// The feature's contract lets a plugin map from any thread, hence the lock.
class Lv2UridMap
{
public:
    Lv2UridMap();

    LV2_URID map (const char* uri);
    const char* unmap (LV2_URID urid);

    LV2_URID_Map mapFeatureData;
    LV2_URID_Unmap unmapFeatureData;

private:
    std::mutex lock;
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::string> uris; // urid - 1 -> uri; strings are never removed
};

// The worker of one instance. The host processes offline, so work runs at once on the thread
// that schedules it (as the worker extension allows outside real time); its responses are kept
// until the run ends and are then delivered on the same thread. Nothing outlives the instance,
// and nothing runs beside it. Message thread.
class Lv2Worker
{
public:
    Lv2Worker();

    // The plugin's side, known once it is instantiated; without it scheduling fails.
    void attach (LV2_Handle handle, const LV2_Worker_Interface* interface);

    // After a run (or before the first run after work scheduled outside one): every response,
    // then the plugin's end of run.
    void finishRun();

    LV2_Worker_Schedule scheduleFeatureData;

private:
    static LV2_Worker_Status schedule (LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond (LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);

    static constexpr size_t maximumPendingBytes = 1 << 20;
    static constexpr int maximumDepth = 8;

    LV2_Handle plugin = nullptr;
    const LV2_Worker_Interface* worker = nullptr;
    std::vector<std::vector<uint8_t>> responses;
    size_t pendingBytes = 0;
    int depth = 0;
};

// The log feature: a plugin's messages go to the host's log, a bounded number per instance so
// that a plugin logging on every run cannot flood it.
class Lv2Log
{
public:
    Lv2Log (LV2_URID_Map& map, std::string pluginName);

    LV2_Log_Log featureData;

private:
    static int printfTo (LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
    static int vprintfTo (LV2_Log_Handle handle, LV2_URID type, const char* format, va_list arguments);

    static constexpr int maximumLines = 50;

    std::string name;
    LV2_URID error, warning;
    int lines = 0;
};

// Everything offered to one instance, in the form lilv and suil take (a null-ended list).
// sequenceSize is the capacity of the instance's atom buffers.
class Lv2Features
{
public:
    Lv2Features (double sampleRate, int maximumBlockLength, int sequenceSize, const std::string& pluginName);

    // Whether a feature the plugin requires is offered (or is one a host satisfies by how it runs).
    bool offers (const char* uri) const;

    const LV2_Feature* const* list() const { return pointers.data(); }
    // What a UI shares with the instance: the URID map and unmap, the options and the log.
    std::vector<const LV2_Feature*> uiFeatures() const;

    Lv2UridMap urids;
    Lv2Worker worker;
    Lv2Log log;

private:
    float rate;
    int32_t minimumBlock = 0, maximumBlock, nominalBlock, sequenceBytes;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> features;
    std::vector<const LV2_Feature*> pointers;
};

} // namespace Brisant4
