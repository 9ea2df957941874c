// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "config/ConfigSection.h"
#include "core/ClientOut.h"
#include "core/Log.h"
#include "plugins/BlockAnswers.h"
#include "plugins/HostLink.h"
#include "plugins/HostProcess.h"
#include "plugins/PluginChain.h"
#include "plugins/PluginControl.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Brisant4 {
class SerializableMessage;
class PluginScanProgressMessage;
class PluginScanResultMessage;
}  // namespace Brisant4

namespace brisant {

class LoopTaskQueue;

// The engine's client of the plugin host Brisant4, and the operations on the plugin chain:
// loading and unloading slots, editor windows, default states, blocks for processing, scans. It
// joins the chain model (PluginChain), the host's message link (HostLink) and the host process
// (HostProcess); the plugin status and processed blocks go to the front-end through the
// ClientOut it is given.
//
// Threads: loop thread only (the loop it is given, whose thread constructs and destroys the
// panel). The link's own threads reach the panel only through the loop.
class PluginPanel : public PluginControl {
public:
    static constexpr std::int32_t slotCount = PluginChain::slotCount;

    // config is the panel's section of config.json; its document also keeps the plugins' default
    // states.
    PluginPanel(uv_loop_t& loop, ClientOut& client, ConfigSection config);
    // Ends the host and saves the panel.
    ~PluginPanel() override;
    PluginPanel(const PluginPanel&) = delete;
    PluginPanel& operator=(const PluginPanel&) = delete;

    // --- host process and endpoint ---
    void spawnHost() { process->spawn(); }
    void restartHost(bool restart) { process->restart(restart); }
    // Any thread. Serializes the message and queues it for the host.
    void sendMessage(std::unique_ptr<Brisant4::SerializableMessage> message);

    // --- slots and operations ---
    // Every block for an occupied slot is answered, in the order the blocks came: processed, or
    // as a block of 0 frames when it holds no samples, cannot reach the plugin (too many channels,
    // the host's queue limit already waiting for the host, no room for its answer in the client's
    // send buffer), the plugin failed it or the host went. One for an empty or unknown slot, or
    // with a negative count, gets no answer.
    void processAudio(std::int32_t slot, std::int32_t numSamples, std::int32_t numChannels, bool interleaved,
                      const float* samples) override;
    // The user's changes of the chain: they end the hold on the slot's stored assignment.
    void loadPlugin(std::int32_t slot, const juce::PluginDescription& description);
    void unloadSlot(std::int32_t slot);
    void toggleEditor(std::int32_t slot);
    void saveDefaultState(std::int32_t slot);
    void clearDefaultState(std::int32_t slot);
    std::optional<juce::PluginDescription> getSlot(std::int32_t slot) { return model.getSlot(slot); }
    std::uint8_t slotState(std::int32_t slot) const { return model.slotState(slot); }
    void notifyPluginStatus(bool saveFirst) override;
    void handleHostMessage(const Brisant4::SerializableMessage& message);

    // --- scanning ---
    void startScan();
    void cancelScan();

    // --- persistence ---
    void saveConfig() { model.save(); }
    void restoreConfig();

    PluginChain& chain() { return model; }
    bool isConnected() const { return link->isConnected(); }
    bool isHostRunning() const { return process->isRunning(); }
    bool isListening() const { return link->isListening(); }
    std::size_t socketsStillClosing() { return link->socketsStillClosing(); }
    const std::string& endpointAddress() const { return link->address(); }

private:
    void requestLoad(std::int32_t slot, const juce::PluginDescription& description);
    void requestUnload(std::int32_t slot);
    void onHostEvent(const Brisant4::SerializableMessage& message);
    void onDisconnected();
    void sendProcessedBlock(const Brisant4::SerializableMessage& message);
    void onScanProgress(const Brisant4::PluginScanProgressMessage& message);
    void onScanResult(const Brisant4::PluginScanResultMessage& message);

    ClientOut& client;
    PluginChain model;
    BlockAnswers answers;
    std::unique_ptr<LoopTaskQueue> statusTasks;  // the plugin status, a loop turn later
    std::unique_ptr<HostLink> link;
    std::unique_ptr<HostProcess> process;
    bool oversizedBlockReported = false;
    LogThrottle failedBlockLog;
    LogThrottle refusedBlockLog;
    LogThrottle unreadAnswersLog;
};

}  // namespace brisant
