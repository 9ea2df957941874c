// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <vector>

namespace Brisant4
{

class MainApplication;

// One scan of plugin folders, run on the application's scan pool: walks the folders with the
// library's directory scanners, VST3 first and then LV2 (each file or LV2 plugin is scanned
// through a worker process), reports the progress of both as one through a ProgressUpdaterTimer
// and ends by sending the whole known-plugin list.
class ScanJob
{
public:
    ScanJob (MainApplication& app, std::uint8_t format, std::vector<juce::String> paths);

    // A job taken off the pool before it ran still ends the scan it stood for.
    ~ScanJob();

    void run();

private:
    void prepareDirectoryScanners (const juce::FileSearchPath& folders);

    MainApplication& app;
    const std::uint8_t format;
    const std::vector<juce::String> paths;
    bool ran = false;
};

} // namespace Brisant4
