// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisant {

// A PipeWire server's sound devices, reached on libpipewire: its nodes of class Audio/Source,
// Audio/Source/Virtual, Audio/Sink and Audio/Duplex, stored by node.name and shown by
// node.description, with their channels counted from the node's ports (audio.channels where it
// has none yet). The defaults are the session manager's (the "default" metadata's
// default.audio.source and default.audio.sink), else the first device of each side. Streams are
// PipeWireStream's.
//
// The list is one bounded registry round trip on a loop of its own per refresh, so nothing stays
// connected between refreshes, and a frozen server holds the caller (the loop) for at most
// kRefreshWaitMs; a live one answers within milliseconds, also on a loaded machine.
//
// The host API's type is outside PortAudio's (which end in the low twenties), so a profile
// stored with it is never taken for one of PortAudio's.
//
// Threads: loop thread, but open (any one thread at a time, see AudioBackend); the device list is
// guarded so that an open beside a refresh reads either list whole.
class PipeWireBackend : public AudioBackend {
public:
    static constexpr std::int32_t kHostApiType = 100;
    static constexpr const char* kHostApiName = "PipeWire";
    static constexpr int kRefreshWaitMs = 750;

    std::string hostApiName() const override { return kHostApiName; }
    std::int32_t hostApiType() const override { return kHostApiType; }

    bool refresh() override;
    const std::vector<BackendDevice>& devices() const override { return deviceList; }
    std::int32_t defaultInputDevice() const override { return defaultInput; }
    std::int32_t defaultOutputDevice() const override { return defaultOutput; }

    std::unique_ptr<BackendStream> open(const StreamRequest& request, AudioCallback callback, void* user,
                                        StreamLost lost, std::string& error) override;

    struct Listing;  // one refresh's round trip

private:
    mutable std::mutex devicesLock;  // deviceList is replaced under it; open reads under it
    std::vector<BackendDevice> deviceList;
    std::int32_t defaultInput = -1;
    std::int32_t defaultOutput = -1;
};

}  // namespace brisant
