// PluginPanel: the slots, the requests that change them, the host's replies, the plugin status
// and processed blocks for the front-end. Everything here runs on the loop thread.
#include "plugins/PluginPanel.h"

#include "config/ConfigService.h"
#include "core/Log.h"
#include "core/ServiceRegistry.h"
#include "websocket/FrameHeader.h"
#include "websocket/MessageFormats.h"
#include "websocket/WebsocketService.h"

#include "protocol/MessageReader.h"
#include "protocol/Messages.h"

#include <cstring>

namespace brisant {

namespace {

// Turns slot requests into host messages, and the host's replies into slot contents, slot states,
// default states and frames for the front-end. A request changes no slot by itself: contents
// follow the operation results, states follow the event reports and processed blocks. resetSlots
// clears both when the host is gone. processAudio adds each block it sends to a queue of sizes and
// a running total, and sendProcessedBlock takes them off again, so the two have to stay in step.
// Slot contents are read and replaced under slotLock.
constexpr float kProcessedRate = 44100.0f;

// The key under which a default state is stored, looked up and cleared. It comes from the plugin,
// not the slot, so two slots with the same plugin share one default state.
std::string identifierOf(const juce::PluginDescription& description)
{
    return description.createIdentifierString().toStdString();
}

// Skips the write while clean is still set, that is, when the preceding call changed nothing.
void writeConfigIfChanged(ConfigService& config)
{
    if (!config.clean)
        config.write();
}

}  // namespace

// An unknown slot reads as idle, so requestLoad sends no unload for it.
std::uint8_t PluginPanel::slotState(std::int32_t slot) const
{
    return slot >= 0 && static_cast<std::size_t>(slot) < slotStates.size() ? slotStates[static_cast<std::size_t>(slot)] : std::uint8_t{idle};
}

// Returns a copy made under the lock, so the caller's description stays valid when a later host
// reply replaces the slots.
std::optional<juce::PluginDescription> PluginPanel::getSlot(std::int32_t slot)
{
    std::lock_guard guard(slotLock);
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size())
        return std::nullopt;
    return slots[static_cast<std::size_t>(slot)];
}

void PluginPanel::processAudio(std::int32_t slot, std::int32_t numSamples, std::int32_t numChannels, bool interleaved,
                               const float* samples)
{
    if (slot < 0 || slot >= slotCount || !getSlot(slot)) {
        log::debug("Dropped a block for slot {}: {}", slot, slot < 0 || slot >= slotCount ? "there is no such slot" : "the slot is empty");
        return;
    }
    // This must come before the unsigned conversions below, where -1 would turn into a huge size.
    // Such a block gets no answer.
    if (numSamples < 0 || numChannels < 0)
        return;
    // The host takes no more channels than this; a bigger block would come back empty.
    if (numChannels > Brisant4::MessageReader::maxChannels) {
        // The message is logged once for all slots together, but each oversized block still gets
        // its empty answer.
        if (!oversizedBlockReported)
            log::err("Dropped a block of {} channels for slot {}: at most {} channels are processed (this message will not be reported again)",
                     numChannels, slot, Brisant4::MessageReader::maxChannels);
        oversizedBlockReported = true;
        sendUnprocessedBlock(slot);
        return;
    }
    // Widened before multiplying, because the product of two 32-bit counts can overflow. A block
    // of 512 frames and 2 channels takes 512 * 2 * 4 = 4096 bytes.
    const std::uint64_t bytes = static_cast<std::uint64_t>(numSamples) * static_cast<std::uint64_t>(numChannels) * sizeof(float);
    // A block that fills the limit exactly still passes. One that is larger than the limit by
    // itself is refused even when nothing is waiting.
    if (bytesAwaitingHost + bytes > hostQueueLimitBytes) {
        refusedBlockLog.at(spdlog::level::warn,
                           "Refused a block of {} bytes for slot {}: {} bytes of blocks already wait for the plugin host (at most {})",
                           bytes, slot, bytesAwaitingHost, hostQueueLimitBytes);
        sendUnprocessedBlock(slot);
        return;
    }
    auto message = std::make_unique<Brisant4::ProcessAudioBufferMessage>();
    message->slot = slot;
    // The new buffer is not cleared, so the loop below has to write every sample of every channel.
    message->buffer.setSize(numChannels, numSamples, false, false, true);
    const auto frames = static_cast<std::size_t>(numSamples);
    const auto channels = static_cast<std::size_t>(numChannels);
    for (std::size_t c = 0; c < channels; ++c) {
        float* out = message->buffer.getWritePointer(static_cast<int>(c));
        // With 2 channels, sample 3 of channel 1 is samples[7] when interleaved. Otherwise the
        // channels lie one after another, and with 512 frames channel 1 starts at samples + 512.
        if (interleaved) {
            for (std::size_t s = 0; s < frames; ++s)
                out[s] = samples[s * channels + c];
        } else if (frames > 0) {
            // Not reached for 0 frames, since memcpy must not be given a null pointer even for
            // zero bytes.
            std::memcpy(out, samples + c * frames, frames * sizeof(float));
        }
    }
    // One entry per block sent, including blocks of 0 bytes, because each result removes the front
    // entry. After blocks of 4096 and 2048 bytes the total is 6144, and the first result leaves
    // 2048. The sizes match only if results come back in the order of sending.
    blocksAwaitingHost.push_back(bytes);
    bytesAwaitingHost += bytes;
    sendMessage(std::move(message));
}

// The hold ends before the request goes out, so the save that follows a finished load writes the
// slot's live contents instead of the stored entry.
void PluginPanel::loadPlugin(std::int32_t slot, const juce::PluginDescription& description)
{
    if (slot >= 0 && slot < slotCount)
        storedAssignmentHeld[static_cast<std::size_t>(slot)] = false;
    requestLoad(slot, description);
}

void PluginPanel::requestLoad(std::int32_t slot, const juce::PluginDescription& description)
{
    // A slot in use is emptied first. Both messages go out in this order, and the state changes
    // only when the host reports back.
    if (slotState(slot) != idle)
        requestUnload(slot);
    auto message = std::make_unique<Brisant4::ProcessorOperationMessage>();
    message->operation = Brisant4::ProcessorOperationMessage::load;
    message->slot = static_cast<std::uint8_t>(slot);
    message->description = description;
    if (auto* config = findServiceAs<ConfigService>("Config")) {
        // The stored default state travels with the load request. Without one the message keeps
        // its initial state member.
        if (const auto state = config->getPluginState(identifierOf(description)))
            message->state = juce::String::fromUTF8(state->data(), static_cast<int>(state->size()));
    }
    sendMessage(std::move(message));
}

// With the hold gone, a save that finds the slot empty drops its stored entry.
void PluginPanel::unloadSlot(std::int32_t slot)
{
    if (slot >= 0 && slot < slotCount)
        storedAssignmentHeld[static_cast<std::size_t>(slot)] = false;
    requestUnload(slot);
}

// Leaves the hold alone because requestLoad uses it too: restoring into a slot in use would
// otherwise lose the stored assignment.
void PluginPanel::requestUnload(std::int32_t slot)
{
    auto message = std::make_unique<Brisant4::ProcessorOperationMessage>();
    message->operation = Brisant4::ProcessorOperationMessage::unload;
    message->slot = static_cast<std::uint8_t>(slot);
    sendMessage(std::move(message));
}

// Opening and closing are the same request; nothing here records whether the window is open.
void PluginPanel::toggleEditor(std::int32_t slot)
{
    auto message = std::make_unique<Brisant4::ProcessorOperationMessage>();
    message->operation = Brisant4::ProcessorOperationMessage::toggleEditor;
    message->slot = static_cast<std::uint8_t>(slot);
    sendMessage(std::move(message));
}

// Only asks for the state. It is stored when the host's reply reaches handleHostMessage.
void PluginPanel::saveDefaultState(std::int32_t slot)
{
    auto message = std::make_unique<Brisant4::ProcessorStateOperationMessage>();
    message->operation = Brisant4::ProcessorStateOperationMessage::getState;
    message->slot = static_cast<std::uint8_t>(slot);
    sendMessage(std::move(message));
}

void PluginPanel::clearDefaultState(std::int32_t slot)
{
    // The key comes from the slot's contents, so an empty slot has nothing to clear. The host is
    // told nothing, so the loaded plugin keeps its present parameters.
    const auto description = getSlot(slot);
    if (!description)
        return;
    if (auto* config = findServiceAs<ConfigService>("Config")) {
        config->clearPluginState(identifierOf(*description));
        writeConfigIfChanged(*config);
    }
}

// The save happens at once and the status goes out later. The save does not depend on the
// WebSocket service being there.
void PluginPanel::notifyPluginStatus(bool saveFirst)
{
    if (saveFirst)
        saveConfig();
    auto* websocket = findServiceAs<WebsocketService>("Websocket");
    if (websocket == nullptr)
        return;
    // The WebSocket service drops its pending tasks when it shuts down, which the engine does
    // before it destroys the panel.
    websocket->defer([this, websocket] {
        // Built inside the task, so it shows the slots as they are when it runs, not when it was
        // asked for. Empty slots have no member: with plugins in slots 0 and 2 the keys are "0"
        // and "2".
        nlohmann::json status = nlohmann::json::object();
        for (std::int32_t i = 0; i < slotCount; ++i)
            if (const auto description = getSlot(i))
                status[std::to_string(i)] = descriptionToJson(*description);
        const std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const FrameHeader header = makeFrameHeader(5, static_cast<std::uint32_t>(text.size()));
        websocket->sendFragments({{&header, sizeof(header)}, {text.data(), text.size()}});
    });
}

void PluginPanel::resetSlots()
{
    connected = false;
    // A host that went answers nothing more.
    blocksAwaitingHost.clear();
    // The total is the sum of the queue, so both are reset together.
    bytesAwaitingHost = 0;
    // The slots empty because the host went, not because the user emptied them.
    std::fill(storedAssignmentHeld.begin(), storedAssignmentHeld.end(), true);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        {
            std::lock_guard guard(slotLock);
            slots[i].reset();
        }
        if (i < slotStates.size())
            slotStates[i] = idle;
    }
    // No save here: the front-end learns that the slots are empty while the stored assignments
    // stay untouched.
    notifyPluginStatus(false);
}

void PluginPanel::handleHostMessage(const Brisant4::SerializableMessage& message)
{
    using namespace Brisant4;
    // The type decides the cast: each static_cast below is valid only because its case has matched
    // the message's typeId. Unknown types are ignored.
    switch (message.type) {
    case EventReportMessage::typeId: {
        const auto& report = static_cast<const EventReportMessage&>(message);
        const std::size_t slot = report.slot;
        // Handled before the slot check because the busy flag belongs to the whole panel. The next
        // operation, state, scan or block result clears it.
        if (report.event == EventReportMessage::editorShown || report.event == EventReportMessage::editorHidden) {
            editorBusy = true;
            return;
        }
        if (slot >= slotStates.size())
            return;
        std::uint8_t& state = slotStates[slot];
        switch (report.event) {
        case EventReportMessage::loadStarted: state = loading; break;
        case EventReportMessage::loadFinished:
            state = ready;
            log::info("<EVT> PLUGIN LOADED: {}", slot);
            // The save and the status read the slots, which this event does not fill: they come
            // from the latest ProcessorOperationResultMessage.
            notifyPluginStatus(true);
            log::info("<EVT> PLUGIN LOADED: {}, SAVED", slot);
            break;
        case EventReportMessage::unloadStarted:
            // Loading wins over unloading. When a plugin is replaced, an unload goes out just
            // before the load; if its reports arrive after loadStarted, they must not hide that
            // the new plugin is loading.
            if (state != loading)
                state = unloading;
            break;
        case EventReportMessage::unloadFinished:
            // An unload that finishes during a load changes no state, saves nothing and sends no
            // status.
            if (state != loading) {
                state = idle;
                notifyPluginStatus(true);
            }
            break;
        // The slot stays in this state until sendProcessedBlock sets it back to ready.
        case EventReportMessage::audioBlockQueued: state = processing; break;
        default: break;
        }
        return;
    }
    case ProcessorOperationResultMessage::typeId: {
        const auto& result = static_cast<const ProcessorOperationResultMessage&>(message);
        editorBusy = false;
        if (result.failed != 0)
            log::err("<result> FAILED TO PERFORME OPERATION ON PLUGIN");
        std::size_t loaded = 0;
        for (const auto& entry : result.slots)
            loaded += entry.has_value() ? 1 : 0;
        log::err("<result> Plugin Loaded: {}", loaded);
        std::lock_guard guard(slotLock);
        // The host's list replaces all slots at once, also after a failed operation, so the panel
        // shows what the host reports rather than what was asked for.
        slots = result.slots;
        return;
    }
    case ProcessorStateOperationResultMessage::typeId: {
        const auto& result = static_cast<const ProcessorStateOperationResultMessage&>(message);
        editorBusy = false;
        // A failure or a missing state leaves the stored default as it was.
        if (result.status == ProcessorStateOperationResultMessage::failure || !result.state)
            return;
        // The slot is looked up when the reply arrives, so the state is filed under the plugin
        // held now. If the slot has been emptied in the meantime, the state is dropped.
        const auto description = getSlot(result.slot);
        auto* config = findServiceAs<ConfigService>("Config");
        if (!description || config == nullptr)
            return;
        config->setPluginState(identifierOf(*description), result.state->toStdString());
        writeConfigIfChanged(*config);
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
    editorBusy = false;
    // After resetSlots the queue is empty. A result arriving then must not pop from it or push the
    // unsigned total below zero.
    if (!blocksAwaitingHost.empty()) {
        bytesAwaitingHost -= blocksAwaitingHost.front();
        blocksAwaitingHost.pop_front();
    }
    // This comes before the failure check, so a block that failed also ends the processing state.
    if (result.slot >= 0 && static_cast<std::size_t>(result.slot) < slotStates.size())
        slotStates[static_cast<std::size_t>(result.slot)] = ready;
    if (result.failed != 0) {
        failedBlockLog.at(spdlog::level::err, "The plugin in slot {} did not process a block: {}", result.slot,
                          result.error.toStdString());
        // A failed block is still answered, with 0 frames, so the front-end is not left waiting
        // for it.
        sendUnprocessedBlock(result.slot);
        return;
    }
    auto* websocket = findServiceAs<WebsocketService>("Websocket");
    if (websocket == nullptr)
        return;

    // slot, numSamples, numChannels, 44100.0, 1, then the samples interleaved.
    const auto channels = static_cast<std::size_t>(result.buffer.getNumChannels());
    const auto frames = static_cast<std::size_t>(result.buffer.getNumSamples());
    // The buffer is a member and keeps its capacity, so blocks of a usual size need no new
    // allocation.
    std::vector<float>& payload = processedBlock;
    // Five leading values and the samples: 512 frames of 2 channels give 5 + 1024 = 1029 floats,
    // or 4116 bytes.
    payload.resize(5 + frames * channels);
    const std::int32_t head[] = {result.slot, static_cast<std::int32_t>(frames), static_cast<std::int32_t>(channels)};
    const std::int32_t one = 1;
    // The integers are copied bit by bit into float places. Assigning them would convert the
    // values and change the bytes the receiver reads.
    std::memcpy(&payload[0], head, sizeof(head));
    payload[3] = kProcessedRate;
    std::memcpy(&payload[4], &one, sizeof(one));
    float* out = payload.data() + 5;
    for (std::size_t c = 0; c < channels; ++c) {
        const float* in = result.buffer.getReadPointer(static_cast<int>(c));
        // The host's buffer is separate per channel and is woven together here: with 2 channels,
        // sample 3 of channel 1 goes to out[7].
        for (std::size_t s = 0; s < frames; ++s)
            out[s * channels + c] = in[s];
    }
    // This runs on the WebSocket service's own loop thread, so the block leaves at once instead
    // of a loop turn later through defer; the connection copies what the socket cannot take now.
    const FrameHeader header = makeFrameHeader(2, 0);
    websocket->sendFragments({{&header, sizeof(header)}, {payload.data(), payload.size() * sizeof(float)}});
}

void PluginPanel::sendUnprocessedBlock(std::int32_t slot)
{
    auto* websocket = findServiceAs<WebsocketService>("Websocket");
    if (websocket == nullptr)
        return;
    // The same leading values as a processed block, with 0 frames and 0 channels and no samples
    // after them.
    const ProcessedBlockPayload empty{slot, 0, 0, kProcessedRate, 1};
    const FrameHeader header = makeFrameHeader(2, 0);
    websocket->sendFragments({{&header, sizeof(header)}, {&empty, sizeof(empty)}});
}

}  // namespace brisant

