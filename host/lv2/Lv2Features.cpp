// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/lv2/Lv2Features.h"

#include <juce_core/juce_core.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>

#include <cstdio>
#include <cstring>

namespace Brisant4
{

// Implements the host side of the LV2 features given to one plugin instance and gathers them in
// the list passed at instantiation. The plugin calls back through plain C function pointers, and
// each callback recovers its object from the handle stored beside it, so these objects must keep
// their address while a plugin can still call. Worker responses queue up during a run and are
// delivered by finishRun, while mapping and logging act at once.
Lv2UridMap::Lv2UridMap()
{
    mapFeatureData.handle = this;
    mapFeatureData.map = [] (LV2_URID_Map_Handle handle, const char* uri) { return static_cast<Lv2UridMap*> (handle)->map (uri); };
    unmapFeatureData.handle = this;
    unmapFeatureData.unmap = [] (LV2_URID_Unmap_Handle handle, LV2_URID urid) { return static_cast<Lv2UridMap*> (handle)->unmap (urid); };
}

LV2_URID Lv2UridMap::map (const char* uri)
{
    if (uri == nullptr)
        return 0;

    const std::lock_guard<std::mutex> guard (lock);
    // Ids start at 1 because 0 means failure in LV2. A known URI keeps its id, as try_emplace
    // ignores the new value. The third new URI gets 3 and lands at index 2, and the shared lock
    // keeps both containers in step.
    const auto [it, added] = ids.try_emplace (uri, (LV2_URID) uris.size() + 1);
    if (added)
        uris.push_back (uri);
    return it->second;
}

const char* Lv2UridMap::unmap (LV2_URID urid)
{
    const std::lock_guard<std::mutex> guard (lock);
    // The range test comes first because urid - 1 would wrap around for 0.
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}

Lv2Worker::Lv2Worker()
{
    scheduleFeatureData.handle = this;
    scheduleFeatureData.schedule_work = &Lv2Worker::schedule;
}

void Lv2Worker::attach (LV2_Handle handle, const LV2_Worker_Interface* interface)
{
    plugin = handle;
    // An interface without a work function counts as no worker, so a non-null pointer here
    // guarantees that work can be called.
    worker = interface != nullptr && interface->work != nullptr ? interface : nullptr;
}

// Runs the work before returning, so the plugin gets the work's own status back. Responses are
// only queued meanwhile.
LV2_Worker_Status Lv2Worker::schedule (LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
{
    auto& self = *static_cast<Lv2Worker*> (handle);
    if (self.worker == nullptr)
        return LV2_WORKER_ERR_UNKNOWN;

    // Work that schedules work again and again would never return.
    if (self.depth >= maximumDepth)
        return LV2_WORKER_ERR_NO_SPACE;

    // Counts nested calls: eight levels may be active at once, and a ninth is refused.
    ++self.depth;
    const auto status = self.worker->work (self.plugin, &Lv2Worker::respond, &self, size, data);
    --self.depth;
    return status;
}

LV2_Worker_Status Lv2Worker::respond (LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
{
    auto& self = *static_cast<Lv2Worker*> (handle);
    // With 1,048,000 bytes waiting, a response of 576 bytes just fits the limit of 1,048,576 and
    // one of 577 is refused.
    if (self.pendingBytes + size > maximumPendingBytes)
        return LV2_WORKER_ERR_NO_SPACE;

    const auto* bytes = static_cast<const uint8_t*> (data);
    // Copied because the plugin's data need not outlive this call, while delivery waits for
    // finishRun.
    self.responses.emplace_back (bytes, bytes + size);
    self.pendingBytes += size;
    return LV2_WORKER_SUCCESS;
}

void Lv2Worker::finishRun()
{
    if (worker == nullptr)
        return;

    // A response handler may schedule more work, whose responses are delivered in the same turn.
    for (size_t i = 0; i < responses.size(); ++i)
    {
        // Moved out first: a handler that schedules work can append to the list and reallocate it,
        // which would invalidate a reference into it.
        const auto response = std::move (responses[i]);
        if (worker->work_response != nullptr)
            worker->work_response (plugin, (uint32_t) response.size(), response.data());
    }
    responses.clear();
    // Reset only after the whole delivery, so the byte limit also covers responses added during
    // it.
    pendingBytes = 0;

    if (worker->end_run != nullptr)
        worker->end_run (plugin);
}

Lv2Log::Lv2Log (LV2_URID_Map& map, std::string pluginName)
    : name (std::move (pluginName)),
      error (map.map (map.handle, LV2_LOG__Error)),
      warning (map.map (map.handle, LV2_LOG__Warning))
{
    featureData.handle = this;
    featureData.printf = &Lv2Log::printfTo;
    featureData.vprintf = &Lv2Log::vprintfTo;
}

// Packs the variable arguments and forwards them, so both entry points share one line limit.
int Lv2Log::printfTo (LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list arguments;
    va_start (arguments, format);
    const auto written = vprintfTo (handle, type, format, arguments);
    va_end (arguments);
    return written;
}

int Lv2Log::vprintfTo (LV2_Log_Handle handle, LV2_URID type, const char* format, va_list arguments)
{
    auto& self = *static_cast<Lv2Log*> (handle);
    if (format == nullptr || self.lines > maximumLines)
        return 0;

    char text[1024];
    const auto written = std::vsnprintf (text, sizeof (text), format, arguments);
    // Messages 1 to 50 are logged, the 51st is replaced by this notice, and later ones return 0 at
    // the top.
    if (++self.lines > maximumLines)
    {
        juce::Logger::writeToLog ("LV2 plugin " + juce::String (self.name) + " logs too much; its further messages are dropped");
        return written;
    }

    const auto* level = type == self.error ? "error" : type == self.warning ? "warning" : "note";
    juce::Logger::writeToLog ("LV2 plugin " + juce::String (self.name) + " (" + level + "): "
                              + juce::String::fromUTF8 (text).trimEnd());
    // This is the full formatted length, even where the text was cut to 1023 bytes.
    return written;
}

// The log maps URIs while it is being constructed, which works because the map is declared before
// it and so is already built. The options hold pointers to members of this object, not copies of
// their values.
Lv2Features::Lv2Features (double sampleRate, int maximumBlockLength, int sequenceSize, const std::string& pluginName)
    : log (urids.mapFeatureData, pluginName),
      rate ((float) sampleRate),
      maximumBlock (maximumBlockLength),
      nominalBlock (maximumBlockLength),
      sequenceBytes (sequenceSize)
{
    const auto id = [this] (const char* uri) { return urids.map (uri); };
    const auto intType = id (LV2_ATOM__Int);
    const auto option = [&] (const char* key, LV2_URID type, const void* value)
    {
        // One size serves all entries, since the float sample rate also takes four bytes.
        options.push_back ({ LV2_OPTIONS_INSTANCE, 0, id (key), sizeof (int32_t), type, value });
    };
    option (LV2_BUF_SIZE__minBlockLength, intType, &minimumBlock);
    option (LV2_BUF_SIZE__maxBlockLength, intType, &maximumBlock);
    option (LV2_BUF_SIZE__nominalBlockLength, intType, &nominalBlock);
    option (LV2_BUF_SIZE__sequenceSize, intType, &sequenceBytes);
    option (LV2_PARAMETERS__sampleRate, id (LV2_ATOM__Float), &rate);
    // A zeroed entry marks the end of the options for the plugin.
    options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });

    features = {
        { LV2_URID__map, &urids.mapFeatureData },
        { LV2_URID__unmap, &urids.unmapFeatureData },
        { LV2_OPTIONS__options, options.data() },
        { LV2_BUF_SIZE__boundedBlockLength, nullptr },
        { LV2_LOG__log, &log.featureData },
        { LV2_WORKER__schedule, &worker.scheduleFeatureData },
        { LV2_STATE__loadDefaultState, nullptr },
    };
    // Addresses are taken only once the feature vector is complete, as growing it would move the
    // entries.
    for (const auto& feature : features)
        pointers.push_back (&feature);
    pointers.push_back (nullptr);
}

// Compares by text, since a plugin's URI strings have their own addresses.
bool Lv2Features::offers (const char* uri) const
{
    // Properties of how a host runs plugins that some plugins list as required features.
    for (const auto* satisfied : { LV2_CORE__isLive, LV2_CORE__inPlaceBroken, LV2_CORE__hardRTCapable })
        if (std::strcmp (uri, satisfied) == 0)
            return true;

    for (const auto& feature : features)
        if (std::strcmp (uri, feature.URI) == 0)
            return true;
    return false;
}

// The result has no closing null, so a caller that needs one must add it. Its pointers refer to
// entries of this object and are valid only while it lives.
std::vector<const LV2_Feature*> Lv2Features::uiFeatures() const
{
    std::vector<const LV2_Feature*> shared;
    for (const auto& feature : features)
        for (const auto* uri : { LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options, LV2_LOG__log })
            if (std::strcmp (feature.URI, uri) == 0)
                shared.push_back (&feature);
    return shared;
}

} // namespace Brisant4
