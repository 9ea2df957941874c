// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/MainApplication.h"

#include "host/app/HostLogger.h"
#include "host/app/IPCServer.h"
#include "host/app/PluginStateText.h"
#include "host/lv2/Lv2PluginFormat.h"
#include "host/scanning/CustomPluginScanner.h"
#include "host/scanning/HostDataFolder.h"
#include "host/scanning/PluginScannerSubprocess.h"
#include "host/scanning/ScanJob.h"
#include "host/scanning/ScannedLv2Folders.h"
#include "host/windows/Lv2Editor.h"
#include "host/windows/PluginWindow.h"
#include "protocol/Lv2Folders.h"
#include "protocol/Messages.h"

#include <iostream>

namespace Brisant4
{

// Holds the plugin slots, formats, known plugins and scan state, and carries out the requests
// IPCServer passes on. initialise() either makes the process a scanner worker or builds the host,
// ending with the IPC server, whose requests need everything built before it. Slots are replaced
// on the message thread, where loads, unloads, editor operations, state requests and blocks also
// run; slotsLock covers the swaps and getSlotDescriptions(), which nng's thread calls too. Before
// a plugin is created or given its first block, a blacklist step is opened that lasts until that
// work is over.
MainApplication::MainApplication() = default;

MainApplication::~MainApplication()
{
    // The scan job sends its result through the IPC server: it ends first.
    stopRequested = true;
    // A time-out of -1 waits for as long as the job takes, unlike the 50 ms of a stop request. The
    // job was given a reference to this object and must not outlive it.
    scanPool.removeAllJobs(true, -1);
    ipcServer.reset();
    knownPlugins.removeChangeListener(this);
    // The current logger is a global pointer to our logger member, so it is cleared before that
    // member is destroyed.
    juce::Logger::setCurrentLogger(nullptr);

    std::vector<std::unique_ptr<PluginSlot>> oldSlots;
    {
        // The slots are only swapped out under the lock and destroyed after it. Destroying a
        // plugin runs its code, which may take long, and no other thread should wait on slotsLock
        // for that.
        const std::lock_guard lock(slotsLock);
        oldSlots.swap(slots);
    }
    oldSlots.clear();
}

MainApplication& MainApplication::get()
{
    return *static_cast<MainApplication*>(juce::JUCEApplication::getInstance());
}

void MainApplication::initialise(const juce::String& commandLine)
{
    // Started by a host to scan plugin files: this process is a scanner worker and nothing else.
    auto worker = std::make_unique<PluginScannerSubprocess>();
    if (worker->initialiseFromCommandLine(commandLine))
    {
        // The worker is kept as a member so that it lives on after this return. In such a process
        // slots stays empty and the logger, blacklist and IPC server stay null.
        scannerWorker = std::move(worker);
        return;
    }
    worker.reset();

    // From here until destruction slots keeps numSlots entries, and a null entry is an empty slot.
    slots.resize(numSlots);
    // The format manager takes ownership of the formats added here.
    formats.addFormat(new juce::VST3PluginFormat());
    formats.addFormat(new Lv2PluginFormat({ [](LilvWorld& world, const LilvPlugin& plugin)
                                            {
                                                juce::String whyNot;
                                                return Lv2Editor::chooseUi(world, plugin, whyNot).has_value();
                                            },
                                            [](juce::AudioProcessor& processor, Lv2EditorLink& link)
                                            { return Lv2Editor::create(processor, link); } }));
    {
        // The user's own folders of the last scan too: stored slots may name their plugins.
        auto knownLv2 = scannedLv2Folders();
        for (const auto& folder : lv2Folders())
            knownLv2.addIfNotAlreadyThere(juce::File(folder));
        // Has to follow the addFormat() calls, because addLv2Folders() looks for the LV2 format
        // among those already added.
        addLv2Folders(knownLv2);
    }
    // Changes to the list, such as scan results or a clear, arrive in changeListenerCallback(),
    // which saves the list.
    knownPlugins.addChangeListener(this);

    juce::PropertiesFile::Options options;
    options.applicationName = "Juce Audio Plugin Host";
    options.filenameSuffix = "settings";
    options.folderName = "";
    options.osxLibrarySubFolder = "Preferences";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    appSettings = std::make_unique<juce::ApplicationProperties>();
    appSettings->setStorageParameters(options);

    // The limit is 10 * 1024 * 1024 = 10485760 bytes; a log already longer than that is trimmed
    // when the logger is made.
    logger = std::make_unique<HostLogger>(
        hostDataFolder().getChildFile("logging-brisant4.txt"), "::start", 10 * 1024 * 1024);
    juce::Logger::setCurrentLogger(logger.get());

    // After the logger: a plugin that crashed the last host is blacklisted now, with a log line.
    loadBlacklist = std::make_unique<PluginLoadBlacklist>(hostDataFolder());
    for (const auto& identifier : loadBlacklist->identifiers())
        knownPlugins.addToBlacklist(identifier);
    // The scanner is given a plain pointer to the blacklist, which stays owned by this object.
    knownPlugins.setCustomScanner(std::make_unique<CustomPluginScanner>(*this, loadBlacklist.get()));

    // Comes last, because requests can arrive as soon as the thread has connected, and they use
    // the formats, the slots, the blacklist and the logger.
    ipcServer = std::make_unique<IPCServer>(*this);
    ipcServer->startThread();

    // endl also flushes, so a process reading our output through a pipe gets the line at once.
    std::cout << "Started!" << std::endl;
}

void MainApplication::shutdown()
{
    appSettings.reset();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void MainApplication::changeListenerCallback(juce::ChangeBroadcaster* source)
{
    // appSettings is null again after shutdown(), so a change reported late is not saved.
    if (source != &knownPlugins || appSettings == nullptr)
        return;

    if (auto xml = knownPlugins.createXml())
    {
        appSettings->getUserSettings()->setValue("pluginList", xml.get());
        // Writes at once instead of waiting for the 3000 ms timer set in initialise(), so the list
        // is kept even if the host ends soon afterwards.
        appSettings->saveIfNeeded();
    }
}

void MainApplication::startScan(int format, const std::vector<juce::String>& paths)
{
    if (scanRunning == 1)
    {
        juce::Logger::writeToLog("Scan already in progress");
        return;
    }

    stopRequested = false;
    foundName = juce::String();
    // Set here and not left to the job, so that a second request is refused even while the first
    // job still waits to start.
    scanRunning = 1;

    auto job = std::make_shared<ScanJob>(*this, (std::uint8_t) format, paths);
    // The lambda shares ownership of the job, which keeps it alive until the pool has finished
    // with it.
    scanPool.addJob([job] { job->run(); });
}

void MainApplication::addLv2Folders(const juce::FileSearchPath& folders)
{
    for (auto* format : formats.getFormats())
    {
        if (format->getName() != Lv2PluginFormat::formatName)
            continue;

        // The format read its own default folders when it was made. Reading a folder again makes
        // the library warn about every plugin it reloads, so only new folders are read.
        if (lv2FoldersRead.getNumPaths() == 0)
            lv2FoldersRead = format->getDefaultLocationsToSearch();

        const auto holds = [](const juce::FileSearchPath& path, const juce::File& folder)
        {
            for (int i = 0; i < path.getNumPaths(); ++i)
                if (path[i] == folder)
                    return true;
            return false;
        };

        // Collects each new folder once: if /a has been read and the request names /a, /b and /b,
        // only /b is left. Checking unread as well as lv2FoldersRead is what removes the second
        // /b.
        juce::FileSearchPath unread;
        for (int i = 0; i < folders.getNumPaths(); ++i)
            if (!holds(lv2FoldersRead, folders[i]) && !holds(unread, folders[i]))
                unread.add(folders[i]);

        // Folders filtered out here are not added to lv2FoldersRead below, so a later call
        // considers them again.
        unread = Lv2ScanFormat::foldersWithBundles(unread);
        if (unread.getNumPaths() > 0)
            format->searchPathsForPlugins(unread, false);
        lv2FoldersRead.addPath(unread);
    }
}

std::vector<juce::PluginDescription> MainApplication::getKnownPluginDescriptions()
{
    const auto types = knownPlugins.getTypes();
    return { types.begin(), types.end() };
}

std::vector<std::optional<juce::PluginDescription>> MainApplication::getSlotDescriptions()
{
    // Sized by numSlots, so the reply has an entry for each slot number and an empty slot is an
    // entry without a value.
    std::vector<std::optional<juce::PluginDescription>> descriptions(numSlots);
    // The descriptions are copied under the lock, because the message thread may swap out and then
    // destroy a slot while another thread asks for the list.
    const std::lock_guard lock(slotsLock);
    for (size_t i = 0; i < slots.size() && i < descriptions.size(); ++i)
        if (slots[i] != nullptr)
            descriptions[i] = slots[i]->description;
    return descriptions;
}

PluginSlot* MainApplication::findSlot(int slotIndex) const
{
    // An index out of range and an empty slot both give null, so callers need a single check. No
    // lock is taken: the pointer is good only on the message thread, where slots are replaced.
    if (slotIndex < 0 || slotIndex >= (int) slots.size())
        return nullptr;
    return slots[(size_t) slotIndex].get();
}

std::unique_ptr<PluginSlot> MainApplication::replaceSlot(int slotIndex, std::unique_ptr<PluginSlot> slot)
{
    const std::lock_guard lock(slotsLock);
    // The index must already be in range. The old slot is handed back to the caller, so its plugin
    // is destroyed after the lock is released.
    std::swap(slots[(size_t) slotIndex], slot);
    return slot;
}

void MainApplication::createPluginInstance(int slotIndex, const juce::PluginDescription& description)
{
    juce::String creationError;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // A blacklisted plugin is refused before any of its code runs, and the refusal takes the place
    // of the creation error.
    if (const auto refusal = loadBlacklist != nullptr ? loadBlacklist->refusalFor(description) : std::nullopt)
        creationError = *refusal;
    else
        instance = formats.createPluginInstance(description, processingSampleRate, initialBlockSize, creationError);
    auto slot = std::make_unique<PluginSlot>(description, std::move(instance), creationError);
    // Read now, because the move below leaves slot empty.
    const bool created = slot->instance != nullptr;

    // The new plugin is created while the old one still exists, and only then do they change
    // places. A failed creation puts null in the slot, so the old plugin goes in that case too.
    auto previous = replaceSlot(slotIndex, created ? std::move(slot) : nullptr);
    previous.reset();

    // Makes processAudioBuffer() open a blacklist step for this plugin's next block, which will be
    // its first.
    firstBlockPending[(size_t) slotIndex] = created;
    if (created)
        juce::Logger::writeToLog("Success load plugin: " + description.name);
    else
        juce::Logger::writeToLog("Failed to create plugin instance: " + creationError);
}

void MainApplication::loadPlugin(int slotIndex, const std::optional<juce::PluginDescription>& description,
                                 const std::optional<juce::String>& state)
{
    if (!description.has_value())
    {
        juce::Logger::writeToLog("Cannot load slot " + juce::String(slotIndex) + ": the request has no plugin description");
        return;
    }
    if (slotIndex < 0 || slotIndex >= numSlots)
    {
        juce::Logger::writeToLog("Cannot load slot " + juce::String(slotIndex) + ": the host has "
                                 + juce::String(numSlots) + " slots");
        return;
    }

    // The plugin's code first runs here: a crash or hang blacklists it.
    std::optional<PluginLoadBlacklist::Step> firstUse;
    // The step stays open until this function returns, so it covers restoring the state as well as
    // creating the plugin. A refused plugin gets no step, since its code will not run.
    if (loadBlacklist != nullptr && !loadBlacklist->refusalFor(*description))
        firstUse.emplace(loadBlacklist->begin(*description, "being loaded", true));

    createPluginInstance(slotIndex, *description);

    auto* slot = findSlot(slotIndex);
    if (!state.has_value() || slot == nullptr || slot->instance == nullptr)
        return;

    // If the text cannot be decoded, the plugin stays loaded with the state it was created with.
    if (const auto bytes = PluginStateText::decode(*state))
        slot->instance->setStateInformation(bytes->getData(), (int) bytes->getSize());
    else
        juce::Logger::writeToLog("Ignored a malformed plugin state for slot " + juce::String(slotIndex));
}

void MainApplication::unloadPlugin(int slotIndex)
{
    // Also provides the range check that replaceSlot() needs; unloading an empty slot does
    // nothing.
    if (findSlot(slotIndex) != nullptr)
        replaceSlot(slotIndex, nullptr).reset();
}

std::uint8_t MainApplication::editorEventFor(std::uint8_t operation, int slotIndex)
{
    // Show and hide are reported as requested, even for an empty slot; other operations depend on
    // the slot and its window.
    switch (operation)
    {
        case ProcessorOperationMessage::showEditor:
            return EventReportMessage::editorShown;
        case ProcessorOperationMessage::hideEditor:
            return EventReportMessage::editorHidden;
        default:
            break;
    }

    const auto* slot = findSlot(slotIndex);
    if (slot == nullptr)
        return EventReportMessage::nothingToReport;
    // A toggle is reported as the opposite of the window's present state, so this must be asked
    // before performEditorOperation() changes it.
    return slot->hasShownWindow() ? EventReportMessage::editorHidden : EventReportMessage::editorShown;
}

void MainApplication::performEditorOperation(std::uint8_t operation, int slotIndex)
{
    auto* slot = findSlot(slotIndex);
    if (slot == nullptr)
        return;

    switch (operation)
    {
        case ProcessorOperationMessage::showEditor:
            slot->showEditor();
            break;
        case ProcessorOperationMessage::hideEditor:
            slot->hideEditor();
            break;
        case ProcessorOperationMessage::toggleEditor:
            if (slot->hasShownWindow())
                slot->hideEditor();
            else
                slot->showEditor();
            break;
        default:
            break;
    }
}

ProcessorStateOperationResultMessage MainApplication::processStateOperation(const ProcessorStateOperationMessage& request)
{
    ProcessorStateOperationResultMessage result;
    result.slot = request.slot;

    const auto fail = [&result](const juce::String& error)
    {
        result.status = ProcessorStateOperationResultMessage::failure;
        result.error = error;
    };

    auto* slot = findSlot(request.slot);

    if (request.operation == ProcessorStateOperationMessage::getState)
    {
        if (slot == nullptr)
        {
            fail("Empty slot");
            return result;
        }

        juce::MemoryBlock bytes;
        // Without an instance bytes stays empty, and that empty block is what gets encoded.
        if (slot->instance != nullptr)
            slot->instance->getStateInformation(bytes);
        result.state = PluginStateText::encode(bytes);
        juce::Logger::writeToLog("State length: " + juce::String((juce::int64) bytes.getSize()) + "    b64 length: "
                                 + juce::String((juce::int64) result.state->getNumBytesAsUTF8()));
        return result;
    }

    // Any operation other than getState is treated as setting the state. The state is checked
    // before the slot, so a request with no state for an empty slot is answered with the missing
    // state.
    if (!request.state.has_value())
    {
        fail("No state provided");
        return result;
    }

    const auto bytes = PluginStateText::decode(*request.state);
    if (!bytes.has_value())
    {
        juce::Logger::writeToLog("Ignored a malformed plugin state for slot " + juce::String(request.slot));
        fail("Malformed state");
        return result;
    }

    if (slot == nullptr)
        fail("Empty slot");
    else if (slot->instance != nullptr)
        slot->instance->setStateInformation(bytes->getData(), (int) bytes->getSize());
    return result;
}

ProcessAudioBufferResultMessage MainApplication::processAudioBuffer(ProcessAudioBufferMessage& request)
{
    ProcessAudioBufferResultMessage result;
    result.slot = request.slot;

    const auto fail = [&result](const juce::String& error)
    {
        juce::Logger::writeToLog(error);
        result.failed = 1;
        result.error = error;
    };

    if (auto* slot = findSlot(request.slot))
    {
        // Declared outside the try, so the step is still open while an exception from the plugin
        // is being handled.
        std::optional<PluginLoadBlacklist::Step> firstUse;
        // The exchange clears the flag as it reads it, so only the first block after a load opens
        // a step. The index needs no check of its own, as findSlot() has just found a slot there.
        if (std::exchange(firstBlockPending[(size_t) request.slot], false) && loadBlacklist != nullptr)
            firstUse.emplace(loadBlacklist->begin(slot->description, "processing its first block", false));

        try
        {
            // Works in place: this same buffer is moved into the result below, without copying the
            // samples.
            slot->processAudio(request.buffer);
        }
        catch (const std::exception& e)
        {
            fail(e.what());
        }
    }
    else
    {
        fail("Cannot process a block for slot " + juce::String(request.slot) + ": Empty slot");
    }

    // A block that was not processed goes back empty: its samples are not the plugin's output.
    if (result.failed == 0)
        result.buffer = std::move(request.buffer);
    return result;
}

} // namespace Brisant4
