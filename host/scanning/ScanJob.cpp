// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/ScanJob.h"

#include "host/app/IPCServer.h"
#include "host/app/MainApplication.h"
#include "host/scanning/ProgressUpdaterTimer.h"
#include "host/scanning/Lv2ScanFormat.h"
#include "host/scanning/ScannedLv2Folders.h"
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

    auto timer = std::make_unique<ProgressUpdaterTimer> (app);
    timer->startTimer (ProgressUpdaterTimer::periodMs);

    prepareDirectoryScanners (folders);

    // One progress for the whole job: each format's scanner fills its share of the items.
    float allItems = 0.0f;
    for (const auto& entry : app.directoryScanners)
        allItems += (float) entry.items;

    float itemsBefore = 0.0f;

    for (size_t index = 0; index < app.directoryScanners.size() && ! app.stopRequested; ++index)
    {
        auto& scanner = *app.directoryScanners[index].scanner;
        const auto items = (float) app.directoryScanners[index].items;

        while (! app.stopRequested)
        {
            auto name = scanner.getNextPluginFileThatWillBeScanned();
            app.scanningName = name;
            app.scanProgress = juce::jlimit (0.0f, 1.0f, (itemsBefore + items * scanner.getProgress()) / juce::jmax (1.0f, allItems));

            const auto moreFiles = scanner.scanNextFile (true, name);
            app.scanningName = name;

            if (! moreFiles)
                break;
        }

        itemsBefore += items;
    }

    // Slots load on the message thread through the application's own LV2 format: it learns the
    // scanned folders there, so each plugin listed can be loaded. The next host reads them at its
    // start, before the engine restores the slots.
    const juce::FileSearchPath scannedLv2 (app.lv2ScanFolders.get());
    rememberScannedLv2Folders (Lv2ScanFormat::foldersWithBundles (scannedLv2));
    juce::MessageManager::callAsync ([&application = app, scannedLv2]
    {
        application.addLv2Folders (scannedLv2);
    });

    timer->stop();
    // Deleted on the message thread, where its callback runs.
    juce::MessageManager::callAsync ([expired = std::shared_ptr<ProgressUpdaterTimer> (std::move (timer))] {});

    PluginScanResultMessage result;
    result.format = format;
    result.plugins = app.getKnownPluginDescriptions();

    app.scanningName = juce::String();
    juce::Logger::writeToLog ("Stopping scan...");
    // Over before the engine hears of it: a scan it requests on the result must not find this one
    // still running, which would drop the request unanswered.
    app.scanRunning = 0;
    app.ipcServer->sendMessage (result);
}

void ScanJob::prepareDirectoryScanners (const juce::FileSearchPath& folders)
{
    // A request to continue the previous scan (a non-zero format) continues its scanners; with no
    // previous scan it starts a new one.
    if (format != 0 && ! app.directoryScanners.empty())
        return;

    // The old scanners end their idle worker before the new ones start.
    app.directoryScanners.clear();

    // The application's own VST3 format outlives every directory scanner that refers to it.
    auto& vst3 = *app.formats.getFormat (0);
    app.directoryScanners.push_back ({ std::make_unique<juce::PluginDirectoryScanner> (app.knownPlugins, vst3, folders,
                                                                                       true, juce::File(), true),
                                       vst3.searchPathsForPlugins (folders, true, true).size() });

    // LV2 plugins are listed from the metadata of the folders' bundles: the scanner's items are
    // bundle folders, and the descriptions it lists name plugin URIs.
    app.lv2ScanFolders = folders.toString();

    if (app.scanLv2Format == nullptr)
        app.scanLv2Format = std::make_unique<Lv2ScanFormat>();

    auto lv2Scanner = std::make_unique<juce::PluginDirectoryScanner> (app.knownPlugins, *app.scanLv2Format,
                                                                      folders, false, juce::File(), true);
    app.directoryScanners.push_back ({ std::move (lv2Scanner), app.scanLv2Format->bundlesFoundLast() });
}

} // namespace Brisant4
