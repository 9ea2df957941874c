// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/scanning/PluginLoadBlacklist.h"
#include "host/scanning/ScanStatus.h"
#include "host/scanning/Superprocess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace Brisant4
{

// The known-plugin list's scanner: every file goes to a scanner worker process, so a plugin that
// crashes or hangs while it is opened never takes the host with it. Called on the scan job's
// thread.
class CustomPluginScanner : public juce::KnownPluginList::CustomScanner
{
public:
    // `app` is the application's scan status: the scanner reads the stop flag and reports the
    // names the worker finds. Workers run `workerExecutable` (the host itself by default). A
    // worker silent for `waitsPerFile` waits of 10 seconds has hung in the plugin: the file fails
    // (and is blacklisted) and the worker is ended, so that one plugin cannot stall a whole scan.
    // Plugins on `blacklist` (those that crashed a host when loaded) are left out of the results.
    explicit CustomPluginScanner (ScanStatus& app,
                                  const PluginLoadBlacklist* blacklist = nullptr,
                                  juce::File workerExecutable = juce::File::getSpecialLocation (juce::File::currentExecutableFile),
                                  bool scanInProcess = false,
                                  int waitsPerFile = 6);
    ~CustomPluginScanner() override;

    bool findPluginTypesFor (juce::AudioPluginFormat& format,
                             juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    // The directory scanner is gone: end the idle worker.
    void scanFinished() override;

private:
    bool scanInWorker (const juce::String& formatName,
                       juce::OwnedArray<juce::PluginDescription>& result,
                       const juce::String& fileOrIdentifier);

    ScanStatus& app;
    const PluginLoadBlacklist* const blacklist;
    const juce::File workerExecutable;
    std::unique_ptr<Superprocess> superprocess; // created by the first file, reused until a failure
    bool workerBusy = false;                    // it still works on a file the job walked away from
    const bool scanInProcess;                   // only for measuring against the in-process scan
    const int waitsPerFile;
};

} // namespace Brisant4
