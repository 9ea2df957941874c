#include "host/scanning/ScanJob.h"

#include "host/app/IPCServer.h"
#include "host/app/MainApplication.h"
#include "host/scanning/ProgressUpdaterTimer.h"
#include "protocol/PluginScanResultMessage.h"

#include <memory>

namespace Brisant4
{

ScanJob::ScanJob (MainApplication& application, std::uint8_t scanFormat, std::vector<juce::String> scanPaths)
    : app (application), format (scanFormat), paths (std::move (scanPaths))
{
}

ScanJob::~ScanJob()
{
    if (! ran)
        app.scanRunning = 0;
}

void ScanJob::run()
{
    ran = true;
    juce::Logger::writeToLog ("Starting scan...");

    juce::FileSearchPath folders;

    for (const auto& path : paths)
    {
        // An empty path names no folder (and must not become the working directory).
        const auto file = path.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (path);
        juce::Logger::writeToLog (" - path: \"" + path + "\"" + (file.exists() ? " does exist." : " does not exist."));
        folders.add (file);
    }

    auto& scanner = prepareDirectoryScanner (folders);

    auto timer = std::make_unique<ProgressUpdaterTimer> (app);
    timer->startTimer (ProgressUpdaterTimer::periodMs);

    while (! app.stopRequested)
    {
        auto name = scanner.getNextPluginFileThatWillBeScanned();
        app.scanningName = name;
        app.scanProgress = juce::jlimit (0.0f, 1.0f, scanner.getProgress());

        const auto moreFiles = scanner.scanNextFile (true, name);
        app.scanningName = name;

        if (! moreFiles)
            break;
    }

    timer->stop();
    // Deleted on the message thread, where its callback runs.
    juce::MessageManager::callAsync ([expired = std::shared_ptr<ProgressUpdaterTimer> (std::move (timer))] {});

    PluginScanResultMessage result;
    result.format = format;
    result.plugins = app.getKnownPluginDescriptions();
    app.ipcServer->sendMessage (result);

    app.scanningName = juce::String();
    juce::Logger::writeToLog ("Stopping scan...");
    app.scanRunning = 0;
}

juce::PluginDirectoryScanner& ScanJob::prepareDirectoryScanner (const juce::FileSearchPath& folders)
{
    // The application's own VST3 format outlives every directory scanner that refers to it, so a
    // request to continue the previous scan (a non-zero format) always finds it alive. With no
    // previous scanner such a request starts a new one.
    auto& vst3 = *app.formats.getFormat (0);

    if (format == 0 || app.directoryScanner == nullptr)
        app.directoryScanner = std::make_unique<juce::PluginDirectoryScanner> (app.knownPlugins, vst3, folders,
                                                                               true, juce::File(), true);

    return *app.directoryScanner;
}

} // namespace Brisant4
