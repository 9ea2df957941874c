// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioProfile.h"
#include "gui/Drawable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brisant {

class AudioService;

// The content of the settings window's tab "音频设备": the device, channel, rate and buffer
// combos, the refresh button (blinking after a device change), monitoring, the suggested latency
// (both sides; the one in force shown when it is not a listed one), the stream lamp and
// the input and output meters with their dB scale. Every change goes through the service's
// selection operations; the panel keeps nothing but its blink timer.
//
// Threads: main thread, inside the window's Dear ImGui frame.
class AudioPanel : public Drawable {
public:
    explicit AudioPanel(AudioService& service) : service(service) {}

    void draw(Gui& gui) override;

    // Bar widths in pixels of a meter showing a normalised level (0 = -60 dB, 1 = 0 dB) on its
    // 420 px: green up to -18 dB, yellow from there, red from -6 dB.
    struct MeterBars {
        int green = 0;
        int yellow = 0;
        int red = 0;
    };
    static MeterBars meterBars(float level);

private:
    // Everything the panel shows, read from the service in one place once per frame.
    struct View {
        std::vector<HostApiEntry> hostApis;
        std::vector<DeviceEntry> devices;
        std::vector<double> sampleRates;
        std::vector<double> bufferSizes;
        std::vector<double> latencies;
        std::int32_t selectedHostApi = -1;
        std::int32_t selectedInputDevice = -1;
        std::int32_t selectedInputChannel = 0;
        std::int32_t selectedOutputDevice = -1;
        std::int32_t selectedSampleRate = -1;
        std::int32_t selectedBufferSize = -1;
        std::int32_t selectedLatency = -1;
        double latency = 0;  // seconds, the output's (the input's without an output)
        std::int32_t streamInputChannels = 0;
        std::int32_t streamOutputChannels = 0;
        bool streamOpen = false;
        std::string statusText;
        bool deviceChanged = false;
        bool monitorEnabled = false;
        float inputLevel = 0;
        float outputLevel = 0;
    };
    static View read(const AudioService& service);

    void drawCombos(AudioService& service, const View& view);
    void drawRefreshAndMonitor(AudioService& service, const View& view);
    static void drawStatusAndMeters(const View& view);

    AudioService& service;
    bool blinkOn = false;
    double blinkToggledAt = 0;  // ImGui time in seconds
};

}  // namespace brisant
