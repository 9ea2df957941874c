// SPDX-License-Identifier: GPL-3.0-or-later
// PluginPanel: the operations on the plugin chain, and what the host's messages do to it.
#include "plugins/PluginPanel.h"

#include "config/ConfigService.h"
#include "core/Log.h"
#include "core/LoopTaskQueue.h"

#include "protocol/MessageReader.h"
#include "protocol/Messages.h"

#include <span>
#include <utility>

namespace brisant {

namespace {

// Turns requests on the plugin chain into messages for the host process, and the host's messages
// into changes of the chain model, saved configuration and answers to the client. Requests mostly
// just send: slot states, the slot list and default plugin states change later, when
// handleHostMessage() receives the matching event or result. When the link connects, the stored
// chain is requested again; when it drops, outstanding blocks are answered and the model is
// emptied. Audio blocks take their own path, in which room for the answer is reserved first, then
// a place in the host's queue, and each exit settles what was taken.
std::string identifierOf(const juce::PluginDescription& description)
{
    return description.createIdentifierString().toStdString();
}

// Skips the write while the document is marked clean, so setting or clearing a default state that
// changed nothing costs no disk access.
void writeConfigIfChanged(ConfigService& config)
{
    if (!config.clean)
        config.write();
}

}  // namespace

PluginPanel::PluginPanel(uv_loop_t& loop, ClientOut& client, ConfigSection config)
    : client(client),
      model(std::move(config)),
      answers(client),
      statusTasks(std::make_unique<LoopTaskQueue>(&loop)),
      link(std::make_unique<HostLink>(loop, HostLink::Handlers{
                                                [this](const Brisant4::SerializableMessage& message) { handleHostMessage(message); },
                                                [this] { restoreConfig(); },
                                                [this] { onDisconnected(); }}))
{
    // The handlers given to the link capture this and use model, answers and statusTasks, which
    // are all built before it. The host process comes last because it is constructed with a
    // reference to the link.
    link->open();
    process = std::make_unique<HostProcess>(loop, *link);
}

PluginPanel::~PluginPanel()
{
    process->end();
    // Saved while the model still shows the host's last slot list; onDisconnected() would have
    // emptied it.
    model.save();
    // The socket is retired before the host is waited for; neither waits for long.
    link.reset();
    process.reset();
    statusTasks.reset();
}

void PluginPanel::sendMessage(std::unique_ptr<Brisant4::SerializableMessage> message)
{
    link->send(std::move(message));
}

// Goes through requestLoad() and not loadPlugin(), because a restore is not the user's choice: the
// hold on the stored entry stays, and a plugin that fails to load is not lost from the
// configuration.
void PluginPanel::restoreConfig()
{
    for (const auto& [slot, description] : model.restore())
        requestLoad(slot, description);
}

void PluginPanel::onDisconnected()
{
    // Blocks still waiting for the host are settled first, since no result will come for them. The
    // status is sent without a save and is built after the reset, so the client sees empty slots.
    answers.hostGone();
    model.reset();
    notifyPluginStatus(false);
}

void PluginPanel::processAudio(std::int32_t slot, std::int32_t numSamples, std::int32_t numChannels, bool interleaved,
                               const float* samples)
{
    // isOccupied() is used here because this runs for every block, and getSlot() would copy a
    // whole description each time.
    if (slot < 0 || slot >= slotCount || !model.isOccupied(slot)) {
        log::debug("Dropped a block for slot {}: {}", slot, slot < 0 || slot >= slotCount ? "there is no such slot" : "the slot is empty");
        return;
    }
    // Must come before the casts to unsigned types further down, where a negative count would turn
    // into a huge one.
    if (numSamples < 0 || numChannels < 0)
        return;
    // A block without samples has nothing for the plugin; its answer holds none either.
    if (numSamples == 0 || numChannels == 0) {
        answers.answerEmpty(slot, client.holdAnswerRoom(0, 0));
        return;
    }
    // The host takes no more channels than this; a bigger block would come back empty.
    if (numChannels > Brisant4::MessageReader::maxChannels) {
        if (!oversizedBlockReported)
            log::err("Dropped a block of {} channels for slot {}: at most {} channels are processed (this message will not be reported again)",
                     numChannels, slot, Brisant4::MessageReader::maxChannels);
        // One flag serves all slots for the lifetime of the panel, so a client that keeps sending
        // such blocks adds a single line to the log. The blocks are still answered each time.
        oversizedBlockReported = true;
        answers.answerEmpty(slot, client.holdAnswerRoom(0, 0));
        return;
    }
    // The processed block must find room in the client's send buffer when it comes back; a client
    // that has not read enough of its answers gets 0 frames for its further blocks.
    const AnswerRoom room = client.holdAnswerRoom(static_cast<std::size_t>(numSamples), static_cast<std::size_t>(numChannels));
    if (!room.processed) {
        unreadAnswersLog.at(spdlog::level::warn,
                            "Answered a block for slot {} with 0 frames: the client has not read enough of the answers sent to it", slot);
        answers.answerEmpty(slot, room);
        return;
    }
    // Both counts are widened before multiplying, so the product is not computed in 32 bits. A
    // block of 512 samples in 2 channels is 512 * 2 * 4 = 4096 bytes.
    const std::uint64_t bytes = static_cast<std::uint64_t>(numSamples) * static_cast<std::uint64_t>(numChannels) * sizeof(float);
    // An admitted block has to be given back: through blockNotSent() below if sending fails, or
    // through blockAnswered() when its result arrives. A path that does neither would leave it
    // counted as waiting.
    if (!link->admitBlock(bytes)) {
        refusedBlockLog.at(spdlog::level::warn,
                           "Refused a block of {} bytes for slot {}: {} bytes of blocks already wait for the plugin host (at most {})",
                           bytes, slot, link->bytesAwaitingHost(), HostLink::hostQueueLimitBytes);
        answers.answerEmpty(slot, room);
        return;
    }
    // Straight from the client's message into the host's.
    using Brisant4::ProcessAudioBufferMessage;
    // The samples are written directly into a message body of the size computed here, without a
    // buffer in between. The lambda holds references to this call's locals and reads the client's
    // memory, so it has to run before processAudio() returns.
    const bool sent = link->send(ProcessAudioBufferMessage::sizeFor(numChannels, numSamples), [&](void* body, std::size_t size) {
        ProcessAudioBufferMessage::serializeSamples(body, size, slot, samples, numChannels, numSamples, interleaved);
        return true;
    });
    if (sent) {
        // The reserved room travels with the block, to be used when the host's result reaches
        // sendProcessedBlock().
        answers.sentToHost(slot, room);
    } else {
        link->blockNotSent();
        answers.answerEmpty(slot, room);
    }
}

void PluginPanel::loadPlugin(std::int32_t slot, const juce::PluginDescription& description)
{
    // The hold ends before the request is sent, so that the save following the host's report
    // already treats the slot as the user's choice.
    model.releaseStoredAssignment(slot);
    requestLoad(slot, description);
}

void PluginPanel::requestLoad(std::int32_t slot, const juce::PluginDescription& description)
{
    // A slot in any state but idle is unloaded first, even while it is still loading. Both
    // messages go out at once; the order of the events that come back is dealt with in
    // handleHostMessage().
    if (model.slotState(slot) != PluginChain::idle)
        requestUnload(slot);
    auto message = std::make_unique<Brisant4::ProcessorOperationMessage>();
    message->operation = Brisant4::ProcessorOperationMessage::load;
    message->slot = static_cast<std::uint8_t>(slot);
    message->description = description;
    // Default states are kept per plugin identifier, not per slot, so the same plugin starts with
    // the same state in either slot. Without a stored one the message's state is left as
    // constructed.
    if (const auto state = model.section().document().getPluginState(identifierOf(description)))
        message->state = juce::String::fromUTF8(state->data(), static_cast<int>(state->size()));
    sendMessage(std::move(message));
}

void PluginPanel::unloadSlot(std::int32_t slot)
{
    model.releaseStoredAssignment(slot);
    requestUnload(slot);
}

void PluginPanel::requestUnload(std::int32_t slot)
{
    auto message = std::make_unique<Brisant4::ProcessorOperationMessage>();
    message->operation = Brisant4::ProcessorOperationMessage::unload;
    message->slot = static_cast<std::uint8_t>(slot);
    sendMessage(std::move(message));
}

// Changes nothing in the model; what became of the window is learned from the host's editor events
// and operation result.
void PluginPanel::toggleEditor(std::int32_t slot)
{
    auto message = std::make_unique<Brisant4::ProcessorOperationMessage>();
    message->operation = Brisant4::ProcessorOperationMessage::toggleEditor;
    message->slot = static_cast<std::uint8_t>(slot);
    sendMessage(std::move(message));
}

// Only asks the host for the plugin's current state. It is stored when the answer arrives as a
// ProcessorStateOperationResultMessage.
void PluginPanel::saveDefaultState(std::int32_t slot)
{
    auto message = std::make_unique<Brisant4::ProcessorStateOperationMessage>();
    message->operation = Brisant4::ProcessorStateOperationMessage::getState;
    message->slot = static_cast<std::uint8_t>(slot);
    sendMessage(std::move(message));
}

void PluginPanel::clearDefaultState(std::int32_t slot)
{
    // The description supplies the key of the stored state, so an empty slot has nothing to clear.
    // The host is not told: the running plugin keeps its settings, and the change shows at the
    // next load.
    const auto description = model.getSlot(slot);
    if (!description)
        return;
    ConfigService& document = model.section().document();
    document.clearPluginState(identifierOf(*description));
    writeConfigIfChanged(document);
}

void PluginPanel::notifyPluginStatus(bool saveFirst)
{
    if (saveFirst)
        model.save();
    // A loop turn later: the host's slot list follows the event that finished a load or an
    // unload, and the status is to show it.
    statusTasks->post([this] {
        // Empty slots have no member: with only slot 1 filled the object has the single key "1",
        // and with none filled it is {}. The slots are read when the task runs, not when it was
        // posted.
        nlohmann::json status = nlohmann::json::object();
        for (std::int32_t i = 0; i < slotCount; ++i)
            if (const auto description = model.getSlot(i))
                status[std::to_string(i)] = PluginChain::descriptionToJson(*description);
        client.sendPluginStatus(status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

void PluginPanel::handleHostMessage(const Brisant4::SerializableMessage& message)
{
    using namespace Brisant4;
    // The type id decides which class the message is cast to. The casts are unchecked, so each
    // case must name the class its id belongs to.
    switch (message.type) {
    case EventReportMessage::typeId: {
        const auto& report = static_cast<const EventReportMessage&>(message);
        const std::size_t slot = report.slot;
        // Editor events return before the slot state is looked up, so opening or closing a window
        // leaves the state alone. The flag set here is cleared by the next operation, state, block
        // or scan result.
        if (report.event == EventReportMessage::editorShown || report.event == EventReportMessage::editorHidden) {
            model.editorBusy = true;
            return;
        }
        std::uint8_t* slotState = model.state(static_cast<std::int32_t>(slot));
        if (slotState == nullptr)
            return;
        std::uint8_t& state = *slotState;
        switch (report.event) {
        case EventReportMessage::loadStarted: state = PluginChain::loading; break;
        case EventReportMessage::loadFinished:
            state = PluginChain::ready;
            log::info("<EVT> PLUGIN LOADED: {}", slot);
            notifyPluginStatus(true);
            log::info("<EVT> PLUGIN LOADED: {}, SAVED", slot);
            break;
        case EventReportMessage::unloadStarted:
            // Replacing a plugin sends an unload and then a load, and their events can overlap.
            // Once loadStarted has set the state to loading, unload events belong to the old
            // plugin and must not overwrite it. For instance loadStarted, unloadFinished,
            // loadFinished goes loading, loading, ready.
            if (state != PluginChain::loading)
                state = PluginChain::unloading;
            break;
        case EventReportMessage::unloadFinished:
            // While a replacement loads, the old plugin's end also triggers no save and no status;
            // loadFinished does both for the new one.
            if (state != PluginChain::loading) {
                state = PluginChain::idle;
                notifyPluginStatus(true);
            }
            break;
        case EventReportMessage::audioBlockQueued: state = PluginChain::processing; break;
        default: break;
        }
        return;
    }
    case ProcessorOperationResultMessage::typeId: {
        const auto& result = static_cast<const ProcessorOperationResultMessage&>(message);
        model.editorBusy = false;
        if (result.failed != 0)
            log::err("<result> FAILED TO PERFORME OPERATION ON PLUGIN");
        std::size_t loaded = 0;
        for (const auto& entry : result.slots)
            loaded += entry.has_value() ? 1 : 0;
        log::err("<result> Plugin Loaded: {}", loaded);
        // The list is taken over even when the operation failed, as it tells what the host really
        // holds.
        model.setSlots(result.slots);
        return;
    }
    case ProcessorStateOperationResultMessage::typeId: {
        const auto& result = static_cast<const ProcessorStateOperationResultMessage&>(message);
        model.editorBusy = false;
        // A failed request leaves the previously stored default state in place.
        if (result.status == ProcessorStateOperationResultMessage::failure || !result.state)
            return;
        // The result names just a slot, so the state is filed under the plugin the slot shows now.
        // If the slot has been emptied meanwhile, there is no key to store it under and the state
        // is dropped.
        const auto description = model.getSlot(result.slot);
        if (!description)
            return;
        ConfigService& document = model.section().document();
        document.setPluginState(identifierOf(*description), result.state->toStdString());
        writeConfigIfChanged(document);
        return;
    }
    case PluginScanProgressMessage::typeId:
        onScanProgress(static_cast<const PluginScanProgressMessage&>(message));
        return;
    case PluginScanResultMessage::typeId:
        onScanResult(static_cast<const PluginScanResultMessage&>(message));
        return;
    case ProcessAudioBufferResultMessage::typeId:
        sendProcessedBlock(message);
        return;
    default:
        return;
    }
}

void PluginPanel::sendProcessedBlock(const Brisant4::SerializableMessage& message)
{
    const auto& result = static_cast<const Brisant4::ProcessAudioBufferResultMessage&>(message);
    model.editorBusy = false;
    // Done for failed blocks too, before the result is examined, since the host no longer has the
    // block either way.
    link->blockAnswered();
    if (std::uint8_t* state = model.state(result.slot))
        *state = PluginChain::ready;
    if (result.failed != 0) {
        failedBlockLog.at(spdlog::level::err, "The plugin in slot {} did not process a block: {}", result.slot,
                          result.error.toStdString());
        // A failure is still passed on, as a block of no channels and 0 frames, so that later
        // answers keep their place in the order.
        answers.hostAnswered(result.slot, {}, 0);
        return;
    }
    const auto frames = static_cast<std::size_t>(result.buffer.getNumSamples());
    // The span refers to channel pointers inside the message's buffer and copies no samples, so it
    // is valid only as long as the message is.
    const std::span<const float* const> channels(result.buffer.getArrayOfReadPointers(),
                                                 static_cast<std::size_t>(result.buffer.getNumChannels()));
    answers.hostAnswered(result.slot, channels, frames);
}

void PluginPanel::startScan()
{
    // One job for both formats: the host searches every folder for VST3 files and LV2 bundles.
    std::vector<juce::String> paths;
    for (const auto& dir : model.scanFolders())
        paths.push_back(juce::String::fromUTF8(dir.data(), static_cast<int>(dir.size())));
    // Returns before anything is cleared, so a scan with no folders keeps the plugins already
    // known.
    if (paths.empty())
        return;
    model.lastFound.clear();
    model.scanProgress = 0.0f;
    model.blacklist.clear();
    // The known plugins are emptied in memory at the start, and the result replaces them instead
    // of being merged. Nothing is saved at this point; onScanResult() does that.
    model.knownPlugins.clear();
    model.scanning = true;
    auto message = std::make_unique<Brisant4::PluginScanMessage>();
    message->action = Brisant4::PluginScanMessage::startScan;
    // The request carries this one format id although LV2 folders are among its paths, and
    // onScanResult() accepts the plugin list under the same id.
    message->format = Brisant4::PluginScanMessage::formatVST3;
    message->paths = std::move(paths);
    sendMessage(std::move(message));
}

void PluginPanel::cancelScan()
{
    auto message = std::make_unique<Brisant4::PluginScanMessage>();
    message->action = Brisant4::PluginScanMessage::stopScan;
    message->format = Brisant4::PluginScanMessage::formatVST3;
    sendMessage(std::move(message));
    // The flag drops at once without waiting for the host. A result that arrives afterwards is
    // still handled by onScanResult() in the usual way.
    model.scanning = false;
}

void PluginPanel::onScanProgress(const Brisant4::PluginScanProgressMessage& message)
{
    // Each report overwrites the one before, so the model holds the latest state of the scan and
    // no history. Whether a scan is running is not changed here.
    model.lastFound = message.found.toStdString();
    model.nowChecking = message.scanning.toStdString();
    model.scanProgress = message.progress;
}

void PluginPanel::onScanResult(const Brisant4::PluginScanResultMessage& message)
{
    model.editorBusy = false;
    // A result of another format leaves the known plugins as they are, but it still ends the scan
    // and saves the chain.
    if (message.format == Brisant4::PluginScanMessage::formatVST3) {
        model.knownPlugins = message.plugins;
        log::info("Got vst3Descs");
    }
    model.scanning = false;
    model.save();
}

}  // namespace brisant
