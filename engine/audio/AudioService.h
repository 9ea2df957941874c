// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/AudioControl.h"
#include "audio/AudioDeviceChangeListenerImpl.h"
#include "audio/AudioProfile.h"
#include "audio/AudioStream.h"
#include "audio/CallbackGate.h"
#include "audio/CallbackLog.h"
#include "audio/ChunkPlayer.h"
#include "audio/DeviceCatalogue.h"
#include "audio/JackClientNames.h"
#include "audio/LevelMeters.h"
#include "audio/ProfileMatcher.h"
#include "audio/StatusReport.h"
#include "audio/StreamWatch.h"
#include "config/ConfigSection.h"
#include "core/ClientOut.h"
#include "core/LoopTaskQueue.h"
#include "core/UvHandle.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisant {

struct TraceRing;

// The engine's sound-card side, the service "Audio": the backends (makeAudioBackends), the device catalogue, the audio
// profile and the settings panel's selection, the duplex stream with its real-time callback, chunk
// and live playback, and the audio status. The jobs live in their own classes (DeviceCatalogue,
// ProfileStore, AudioStream, ChunkPlayer, CallbackLog, StatusReport, and the device-change
// listener AudioDeviceChangeListenerImpl); this class holds them
// together and carries the operations the panel, start-up and the client's messages (AudioControl)
// call. It is handed what it uses when it is built: the loop it runs on, the way to the front-end
// (status and device changes) and its own section of config.json, where the profile lives.
//
// Threads: everything runs on the main thread (the libuv loop's), except streamCallback (the
// audio callback thread, which reaches only the stream, the chunk player's render, the meters and
// the callback log), notifyStatus and onDeviceChanged (any thread).
class AudioService : public AudioControl {
public:
    AudioService(uv_loop_t& loop, ClientOut& client, ConfigSection config);
    ~AudioService() override;
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    // ---- Main thread: operations -----------------------------------------------------------

    // Driver and device lists: the backends are asked again by refreshDevices while the driver is
    // initialised; terminated, the lists stay empty.
    void initializeDriver();
    void terminateDriver();
    void refreshDevices();
    // The panel's refresh: driver and lists rebuilt, the profile applied again, the stream reopened.
    void reinitialize();

    // Profile.
    AudioProfile makeDefaultProfile();
    AudioProfile makeProfileFromSelection();
    void loadProfile();
    // Brings the selection in line with p; stores it unless store is false (a fallback for this
    // run only).
    void applyProfile(const AudioProfile& p, bool store = true);
    void saveProfile();
    // The profile the user chose (as stored) put in force: with its devices when they are there,
    // otherwise the default devices for this run, without storing them over the user's choice.
    void useProfile(const AudioProfile& chosen);

    // Selection operations of the settings panel; each rebuilds, stores and reopens.
    void selectHostApi(std::int32_t index);
    void selectInputDevice(std::int32_t index);
    void selectInputChannel(std::int32_t channel);
    void selectOutputDevice(std::int32_t index);
    void selectBufferSize(std::int32_t index);
    void selectSampleRate(std::int32_t index);
    // Both sides' suggested latency, catalogue.latencies[index], no lower than a device's floor.
    void selectLatency(std::int32_t index);

    // Stream. The open runs off the loop: the stream, its status and the status message follow
    // when the backend has answered (stream.opening() until then), then `then` runs. An open asked
    // for while one is under way follows it.
    void openStream(std::function<void()> then = {});
    void closeStream();

    // Chunk playback and live playback, asked for by the client's messages.
    void onPlaybackUpdateBuffer(std::int32_t frameCount, std::int32_t channelCount, double sampleRate,
                                const float* samples, bool interleaved) override;
    void onPlaybackPlay(float start, float end) override;
    void onPlaybackSeek(float seconds) override;
    void onPlaybackStop(float seconds) override;
    std::uint64_t pushLivePlayback(std::int32_t frames, std::int32_t channels, double sampleRate,
                                   const float* samples, bool interleaved) override;

    // Any thread: sends the audio status to the client, built on the loop thread when it goes.
    void notifyStatus() override;
    // Loop thread: the stream's device or server went away and it has not come back.
    bool streamLost() const override { return stream.lost; }
    // The status as it is now, and as the client receives it.
    StatusReport statusReport() const;
    std::string statusJson() const { return statusReport().toJson(); }

    // Any thread (the device monitor's): tells the client that the device lists are stale
    // (message type 7) and marks them stale for the settings panel.
    void onDeviceChanged();


    // What the streams call back into; outlives the service while an open given up may.
    std::shared_ptr<CallbackGate> callbackGate() const { return gate; }

    // Writes the log lines the callback recorded; a 20 ms loop timer calls it too.
    void writeCallbackLog() { callbackLog.write(); }

    // Audio callback thread: the callback the backends call; userData is the service's CallbackGate.
    static void gatedCallback(const float* input, float* output, unsigned long frameCount, const CallbackTime& time,
                              std::uint32_t statusFlags, void* userData);
    // Audio callback thread: the stream's callback; userData is the service.
    static void streamCallback(const float* input, float* output, unsigned long frameCount, const CallbackTime& time,
                               std::uint32_t statusFlags, void* userData);

    // ---- Hooks, set by start-up before the stream opens ----------------------------------

    CaptureSink captureSink;  // called on the audio callback thread
    StatusSink statusSink;    // called on the audio callback thread and the loop thread

    // ---- Main thread: what the settings panel shows ----------------------------------------

    AudioProfile profile;
    // What the user chose, as stored; differs from profile while the default devices stand in.
    AudioProfile storedProfile;
    bool usingFallback = false;
    DeviceCatalogue catalogue;
    ProfileMatcher matcher{catalogue};
    std::int32_t selectedInputDevice = -1;
    std::int32_t selectedOutputDevice = -1;
    std::int32_t selectedHostApi = 0;
    std::int32_t selectedSampleRate = 0;
    std::int32_t selectedBufferSize = 4;
    std::int32_t selectedInputChannel = 0;
    // The listed latency the profile uses (its output's, or its input's without an output); -1
    // when it uses another, such as one the engine chose for the device.
    std::int32_t selectedLatency = -1;
    std::string statusText = "未初始化";
    bool driverReady = false;
    // Set by the device monitor's thread, read and cleared on the main thread.
    std::atomic<bool> deviceChanged{false};
    // The engine's own JACK clients, which the device watch does not report (shared with the
    // streams' closers, which may outlive the service).
    const std::shared_ptr<JackClientNames> ownJackClients = std::make_shared<JackClientNames>();
    std::unique_ptr<AudioDeviceChangeListenerImpl> deviceListener;
    const float clientRate = 44100.0f;

private:
    // Main thread: what the service was handed (declared before the parts that use them).
    uv_loop_t& loop;
    ClientOut& client;
    ConfigSection config;
    // Written by the audio callback, read on the loop (declared before the parts that use them).
    CallbackLog callbackLog;
    TraceRing& callbackRing;
    // Main thread; shared with the threads that wait in a backend (see CallbackGate, AudioStream).
    std::shared_ptr<LoopTaskQueue> tasks;
    std::shared_ptr<CallbackGate> gate;

public:
    // ---- Shared with the audio callback (each says how) --------------------------------------

    LevelMeters meters;
    ChunkPlayer player;
    AudioStream stream;

private:
    void rebuildFromSelection();
    void shutDownStream();
    static void onLogTimer(uv_timer_t* timer);
    static void onWatchTimer(uv_timer_t* timer);
    void watchStream(std::uint64_t nowMs);
    void streamStoppedDelivering(const std::string& line);
    void retryStream();
    void streamOpened(const std::string& status);

    // Main thread.
    UvHandle<uv_timer_t> logTimer;
    // Main thread; the catalogue and the opens under way hold them too.
    std::vector<std::shared_ptr<AudioBackend>> backends;
    std::string missingDevices;  // the last "not available" warning's devices, said once
    // Told by the callback, looked at by the loop's timer.
    StreamWatch watch;
    UvHandle<uv_timer_t> watchTimer;
    // An open or a refresh asked for while an open was under way, done when it has answered.
    bool reopenWanted = false;
    bool reinitializeWanted = false;
    bool resumingLostStream = false;
    // The start-up open sets the engine's first state rather than changing one: no client can be
    // watching yet, and a status sent to nobody would only log that nobody is connected.
    bool startUpOpen = true;
    std::vector<std::function<void()>> afterOpen;
};

}  // namespace brisant
