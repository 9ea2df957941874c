// SPDX-License-Identifier: GPL-3.0-or-later
// The audio service's profile and the settings panel's selection: the profile loaded, matched to
// the devices there are and stored; each selection rebuilds it, stores it and reopens the stream.
#include "audio/AudioService.h"

#include "audio/ProfileStore.h"
#include "core/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace brisant {

// ---- Profile -------------------------------------------------------------------------------

AudioProfile AudioService::makeDefaultProfile()
{
    return ProfileStore::makeDefaultProfile(catalogue);
}

// A failed load does not stop here: its text goes to statusText and the profile that came back
// with it is used all the same. The default profile handed to the load is built from the current
// catalogue.
void AudioService::loadProfile()
{
    const ProfileStore::Loaded loaded = ProfileStore::load(config, makeDefaultProfile());
    if (loaded.failure)
        statusText = fmt::format("加载配置文件失败: {}", *loaded.failure);
    useProfile(loaded.profile);
    log::info("Using config profile...");
}

// Ends in one of three ways: the devices are found and applied; the profile names none and the
// defaults become the choice; or the named devices are absent and defaults run unsaved while
// storedProfile keeps the choice.
void AudioService::useProfile(const AudioProfile& chosen)
{
    storedProfile = chosen;
    if (std::optional<AudioProfile> found = matcher.devicesOf(chosen)) {
        if (usingFallback)
            log::info("The audio devices of the stored profile are back");
        usingFallback = false;
        applyProfile(*found);
        return;
    }
    // The default devices stand in. Their lookup failures were said when the profile was loaded.
    const AudioProfile fallback = matcher.standInFor(chosen);
    if (!ProfileStore::hasDevices(chosen)) {
        // Nothing chosen yet (a first start, or a profile stored without devices): the default
        // devices are the choice, stored as soon as there are any.
        if (ProfileStore::hasDevices(fallback)) {
            applyProfile(fallback);
            return;
        }
        // With no default devices either, nothing is saved, so storedProfile still names no
        // devices and passing it in again reaches the same branch.
        usingFallback = true;
        applyProfile(fallback, false);
        return;
    }
    // The user's choice stays stored: the devices may come back (a server that starts late, a
    // card plugged in again), and then it is used again.
    const std::string missing = ProfileMatcher::describeDevices(chosen);
    // Warns when the fallback begins or the set of missing devices changes; repeated calls with
    // the same devices missing stay quiet.
    if (!usingFallback || missing != missingDevices)
        log::warn("The stored audio devices ({}) are not available; using the default devices for this run", missing);
    usingFallback = true;
    missingDevices = missing;
    applyProfile(fallback, false);
}

void AudioService::saveProfile()
{
    ProfileStore::save(config, profile);
}

// Turns a profile into the panel's selected indices, the reverse of makeProfileFromSelection. A
// host API, buffer size or sample rate the catalogue lacks leaves its previous selection standing.
// The stream is not reopened here; callers do that.
void AudioService::applyProfile(const AudioProfile& p, bool store)
{
    profile = p;
    if (const std::int32_t hostApi = catalogue.hostApiIndexOf(profile.hostApiType); hostApi >= 0)
        selectedHostApi = hostApi;
    selectedInputChannel = profile.inputChannelIndex;
    // A device index is a position in the catalogue, so the name decides: a match replaces the
    // profile's index, while an empty name or no match keeps it.
    auto findDevice = [this](const std::string& name, std::int32_t& device, bool input) {
        if (name.empty())
            return;
        if (const std::int32_t found = catalogue.findDevice(name, profile.hostApiType, input); found >= 0)
            device = found;
    };
    findDevice(profile.inputDeviceName, profile.inputDevice, true);
    findDevice(profile.outputDeviceName, profile.outputDevice, false);
    // Read after both lookups, so the selection gets the corrected indices.
    selectedInputDevice = profile.inputDevice;
    selectedOutputDevice = profile.outputDevice;
    // Compares doubles exactly: a value equal to the third candidate selects 2, one lying between
    // two candidates changes nothing.
    auto findCandidate = [](const std::vector<double>& candidates, double value, std::int32_t& selected) {
        if (auto at = std::find(candidates.begin(), candidates.end(), value); at != candidates.end())
            selected = static_cast<std::int32_t>(at - candidates.begin());
    };
    findCandidate(catalogue.bufferSizes, profile.framesPerBuffer, selectedBufferSize);
    findCandidate(catalogue.sampleRates, profile.sampleRate, selectedSampleRate);
    // Cleared first, so a latency that is not among the candidates shows as no selection instead
    // of the previous one.
    selectedLatency = -1;
    findCandidate(catalogue.latencies, profile.outputChannelCount > 0 ? profile.outputSuggestedLatency : profile.inputSuggestedLatency,
                  selectedLatency);
    if (store) {
        storedProfile = profile;
        usingFallback = false;
        saveProfile();
    }
}

// Starts from a default AudioProfile, so an invalid index leaves that field at its default. It
// also reads the current profile for latencies, so it must run before applyProfile replaces that.
// selectedLatency is not read; selectLatency sets the latencies itself.
AudioProfile AudioService::makeProfileFromSelection()
{
    AudioProfile p;
    auto validIndex = [](std::int32_t index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; };
    if (validIndex(selectedBufferSize, catalogue.bufferSizes.size()))
        p.framesPerBuffer = static_cast<std::uint32_t>(catalogue.bufferSizes[selectedBufferSize]);
    if (validIndex(selectedSampleRate, catalogue.sampleRates.size()))
        p.sampleRate = static_cast<std::int32_t>(catalogue.sampleRates[selectedSampleRate]);
    if (validIndex(selectedHostApi, catalogue.hostApis.size())) {
        p.hostApiType = catalogue.hostApis[selectedHostApi].type;
        p.hostApiName = catalogue.hostApis[selectedHostApi].name;
    }
    p.inputChannelIndex = selectedInputChannel;
    p.inputDevice = selectedInputDevice;
    if (validIndex(selectedInputDevice, catalogue.devices.size())) {
        const DeviceEntry& device = catalogue.devices[selectedInputDevice];
        // Widened to 64 bits so that adding one cannot overflow.
        const std::int64_t needed = static_cast<std::int64_t>(selectedInputChannel) + 1;
        // Opens just enough channels to reach the selected one: channel 2 needs 3, so a device
        // with 8 inputs opens 3 and a device with 2 opens 2. A negative result becomes 0.
        p.inputChannelCount = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::min<std::int64_t>(device.maxInputChannels, needed), 0, INT32_MAX));
        // AudioStream::open refuses any other format for a direction in use.
        p.inputSampleFormat = 1;
        p.inputDeviceName = device.name;
        // profile still describes the previous selection here, so the old latency and old device
        // are passed beside the new device.
        p.inputSuggestedLatency = matcher.keptLatency(profile.inputSuggestedLatency, profile.inputDevice, selectedInputDevice, true);
    } else {
        // Zero channels makes AudioStream::open leave the input out, whatever inputDevice says.
        p.inputChannelCount = 0;
    }
    p.outputDevice = selectedOutputDevice;
    if (validIndex(selectedOutputDevice, catalogue.devices.size())) {
        const DeviceEntry& device = catalogue.devices[selectedOutputDevice];
        // At most stereo: 8 outputs give 2, 1 gives 1, 0 gives 0.
        p.outputChannelCount = static_cast<std::uint32_t>(std::clamp(device.maxOutputChannels, 0, 2));
        p.outputSampleFormat = 1;
        p.outputDeviceName = device.name;
        p.outputSuggestedLatency = matcher.keptLatency(profile.outputSuggestedLatency, profile.outputDevice, selectedOutputDevice, false);
    } else {
        p.outputChannelCount = 0;
    }
    // Carried over because no selection supplies it; a rebuild would otherwise reset it to the
    // default.
    p.playbackLatencySecond = profile.playbackLatencySecond;
    return p;
}

// ---- Selection -------------------------------------------------------------------------------

void AudioService::rebuildFromSelection()
{
    // The new profile is complete before applyProfile overwrites the old one it was built from,
    // and it is already saved when openStream runs.
    applyProfile(makeProfileFromSelection());
    openStream();
}

void AudioService::selectHostApi(std::int32_t index)
{
    // The range checks come first, as deviceCount is read through the index.
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.hostApis.size() || catalogue.hostApis[index].deviceCount < 1) {
        log::warn("Host API #{} is not available.", index);
        return;
    }
    log::debug("Selecting Host API #{}: {}", index, catalogue.hostApis[index].name);
    selectedHostApi = index;
    selectedInputDevice = catalogue.hostApis[index].defaultInputDevice;
    selectedOutputDevice = catalogue.hostApis[index].defaultOutputDevice;
    selectedSampleRate = 0;
    // Index 3 is the fourth candidate; in a shorter list it is invalid, and the rebuilt profile
    // keeps its default buffer size.
    selectedBufferSize = 3;
    selectedInputChannel = 0;
    rebuildFromSelection();
}

void AudioService::selectInputDevice(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.devices.size()) {
        log::warn("Input device #{} is not available.", index);
        return;
    }
    log::debug("Selecting Input Device #{}: {}", index, catalogue.devices[index].name);
    selectedInputDevice = index;
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    // The new device may have fewer channels than the one selected before.
    selectedInputChannel = 0;
    rebuildFromSelection();
}

void AudioService::selectOutputDevice(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.devices.size()) {
        log::warn("Output device #{} is not available.", index);
        return;
    }
    log::debug("Selecting Output Device #{}: {}", index, catalogue.devices[index].name);
    selectedOutputDevice = index;
    // Input and output share one sample rate and buffer size, so a new output resets both. The
    // input channel stays, since its device has not changed.
    selectedSampleRate = 0;
    selectedBufferSize = 3;
    rebuildFromSelection();
}

void AudioService::selectBufferSize(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.bufferSizes.size()) {
        log::warn("Buffer Size #{} is not available.", index);
        return;
    }
    log::debug("Selecting Buffer Size #{}: {}", index, catalogue.bufferSizes[index]);
    selectedBufferSize = index;
    rebuildFromSelection();
}

void AudioService::selectSampleRate(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.sampleRates.size()) {
        log::warn("Sample Rate #{} is not available.", index);
        return;
    }
    log::debug("Selecting Sample Rate #{}: {}", index, catalogue.sampleRates[index]);
    selectedSampleRate = index;
    rebuildFromSelection();
}

void AudioService::selectLatency(std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= catalogue.latencies.size()) {
        log::warn("Latency #{} is not available.", index);
        return;
    }
    const double chosen = catalogue.latencies[index];
    log::debug("Selecting Latency #{}: {} s", index, chosen);
    // Built first, because it fills in the latencies of the earlier profile, which the next lines
    // replace.
    AudioProfile p = makeProfileFromSelection();
    // Input and output are floored separately, so one may be raised while the other keeps the
    // chosen value.
    p.inputSuggestedLatency = catalogue.floored(chosen, p.inputDevice);
    p.outputSuggestedLatency = catalogue.floored(chosen, p.outputDevice);
    if (p.inputSuggestedLatency != chosen || p.outputSuggestedLatency != chosen)
        log::info("An ALSA plugin device needs a suggested latency of at least {} s: using it", DeviceCatalogue::kAlsaPluginLatency);
    // Finds selectedLatency again from the final value, so a raised latency that is no candidate
    // leaves it at -1.
    applyProfile(p);
    openStream();
}

void AudioService::selectInputChannel(std::int32_t channel)
{
    // The device is checked first because the channel's limit is read from its entry.
    if (selectedInputDevice < 0 || static_cast<std::size_t>(selectedInputDevice) >= catalogue.devices.size()) {
        log::warn("Current Input Device is Invalid");
        return;
    }
    // Channels count from 0: a device with 2 inputs accepts 0 and 1.
    if (channel < 0 || channel >= catalogue.devices[selectedInputDevice].maxInputChannels) {
        log::warn("Current Input Device does not have channel #{}", channel);
        return;
    }
    selectedInputChannel = channel;
    rebuildFromSelection();
}

}  // namespace brisant
