// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brisant::testing {

// A headless PipeWire server with WirePlumber on a session bus of its own, in a folder of its own,
// as tests/e2e/pipewire_server.py builds it: a stereo null sink "brisant-sink" (its monitor
// records what is played) and a stereo virtual source "brisant-source" (fed by pw-cat), the
// session manager's defaults, at 48000 Hz. Its graph's smallest quantum is 256 frames, so streams
// of 256 and 512 frames get their own. This process's PipeWire clients find it through the
// environment set here (XDG_RUNTIME_DIR and the rest), the programs it starts inherit it.
class PipeWireTestServer {
public:
    static constexpr const char* kSink = "brisant-sink";
    static constexpr const char* kSource = "brisant-source";
    static constexpr int kRate = 48000;

    static bool available();  // pipewire, wireplumber, pw-cat, pw-link and dbus-daemon installed

    PipeWireTestServer();
    ~PipeWireTestServer();
    PipeWireTestServer(const PipeWireTestServer&) = delete;
    PipeWireTestServer& operator=(const PipeWireTestServer&) = delete;

    // Starts pipewire and wireplumber; true once the session manager has chosen the defaults.
    bool start();
    // The server dies under its clients (SIGKILL), the session manager with it.
    void kill();
    // SIGSTOP, returning once the server is stopped; thaw sends SIGCONT.
    void freeze() const;
    void thaw() const;
    pid_t serverPid() const { return pipewire; }

    // pw-cat playing a sine into both channels of the source until stopFeed.
    bool feed(double frequency, double amplitude);
    void stopFeed();
    // pw-cat recording the sink's monitor until stopRecording, which returns the interleaved
    // stereo samples.
    bool record();
    std::vector<float> stopRecording();

private:
    bool link(const std::string& output, const std::string& input) const;
    bool waitForDefaults(int timeoutMs) const;

    std::filesystem::path root;
    pid_t bus = -1;
    pid_t pipewire = -1;
    pid_t wireplumber = -1;
    pid_t feeder = -1;
    pid_t recorder = -1;
    std::filesystem::path recording;
};

}  // namespace brisant::testing
