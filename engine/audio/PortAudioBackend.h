// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/PortAudioLibrary.h"

#include <portaudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisant {

// One of PortAudio's host APIs for sound cards (ALSA, OSS) as a backend. Its devices are
// PortAudio's, by PortAudio's names, but ALSA's PCMs that only route to a sound server another
// backend reaches natively ("pipewire" and "pulse" while PipeWire is reached, "jack" while JACK
// is, and "default" when ALSA's configuration sends it to one of them) are left out: the native
// backend is the better route, and PortAudio's ALSA host does not stop a stream whose server went
// away.
//
// The backend leading the refresh (ALSA) initialises PortAudio again, the others read what it
// found; not while a PipeWire server reached before does not answer (ALSA's PipeWire devices
// would hold the listing), when the devices found before stand.
//
// Threads: loop thread, but open (AudioBackend).
class PortAudioBackend : public AudioBackend {
public:
    PortAudioBackend(std::shared_ptr<PortAudioLibrary> library, PaHostApiTypeId type, bool leadsRefresh);

    std::string hostApiName() const override { return name; }
    std::int32_t hostApiType() const override { return type; }
    bool refresh() override;
    void setNativeServers(const NativeServers& servers) override { native = servers; }
    Failure lastFailure() const override { return failure; }
    const std::vector<BackendDevice>& devices() const override { return found; }
    std::int32_t defaultInputDevice() const override { return defaultInput; }
    std::int32_t defaultOutputDevice() const override { return defaultOutput; }
    std::unique_ptr<BackendStream> open(const StreamRequest& request, AudioCallback callback, void* user, StreamLost lost,
                                        std::string& error) override;

    // Where an ALSA PCM of that name leads: "pipewire", "jack" or empty (a card, or unknown).
    // defaultType is the type ALSA's configuration gives "default".
    static std::string serverOf(const std::string& pcm, const std::string& defaultType);

private:
    bool hidden(const std::string& device, const std::string& defaultType) const;

    std::shared_ptr<PortAudioLibrary> library;  // shared by PortAudio's host APIs, terminated after the last
    const PaHostApiTypeId type;
    const bool leadsRefresh;
    std::string name;
    NativeServers native;
    Failure failure;
    std::vector<BackendDevice> found;
    std::vector<PaDeviceIndex> indices;  // PortAudio's index of each device listed
    std::int32_t defaultInput = -1;
    std::int32_t defaultOutput = -1;
};

}  // namespace brisant
