#pragma once

#include "AudioDeviceChangeListenerImpl.h"
#include "AudioProfile.h"
#include "ChunkConversion.h"
#include "SampleBlock.h"
#include "StreamResampler.h"

#include <portaudio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisant {

class EventManager;
struct TraceRing;

// The engine's sound-card side: PortAudio, the device lists, the audio profile and its
// selection, the duplex stream with its real-time callback, and chunk playback.
//
// Threads: every operation runs on the main thread except streamCallback (PortAudio's thread),
// pushLivePlayback (the WebSocket loop, which is the main thread too) and notifyStatus (any).
// The callback reads only the stream* fields (written before the stream starts), the
// resamplers (under their locks), the chunk state (under playbackLock or atomically), the
// monitor settings and the hooks; it writes the meters and the transport atomics.
class AudioService {
public:
    explicit AudioService(EventManager& events);
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    // Driver and device lists.
    void initializeDriver();
    void terminateDriver();
    void refreshDevices();
    void reinitialize();

    // Profile.
    AudioProfile makeDefaultProfile();
    AudioProfile makeProfileFromSelection();
    void loadProfile();
    void applyProfile(const AudioProfile& p);
    void saveProfile();

    // Selection operations of the settings panel; each rebuilds, stores and reopens.
    void selectHostApi(std::int32_t index);
    void selectInputDevice(std::int32_t index);
    void selectInputChannel(std::int32_t channel);
    void selectOutputDevice(std::int32_t index);
    void selectBufferSize(std::int32_t index);
    void selectSampleRate(std::int32_t index);

    // Stream.
    void openStream();
    void closeStream();
    static int streamCallback(const void* input, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                              void* userData);

    // Chunk playback, live playback and status. A chunk whose rate differs from the device's is
    // converted off the loop; play, seek and stop that arrive meanwhile wait for it and then run
    // in order, and a newer upload supersedes it.
    void onPlaybackUpdateBuffer(std::int32_t frameCount, std::int32_t channelCount, double sampleRate,
                                const float* samples, bool interleaved);
    void onPlaybackPlay(float start, float end);
    void onPlaybackSeek(float seconds);
    void onPlaybackStop(float seconds);
    std::uint64_t pushLivePlayback(std::int32_t frames, std::int32_t channels, double sampleRate,
                                   const float* samples, bool interleaved);
    void notifyStatus();
    // Whether a chunk is still being converted (loop thread).
    bool conversionPending() const { return conversion != nullptr; }
    // The compact JSON payload of the audio status message, from the fields as they are now.
    std::string statusJson() const;
    // Any thread (the device monitor's): tells the client that the device lists are stale
    // (message type 7) and marks them stale for the settings panel.
    void onDeviceChanged();

    std::function<int(const float* samples, unsigned long channels, unsigned long frames)> captureSink;
    std::function<int(bool playing, double positionSeconds, float levelA, float levelB)> statusSink;

    AudioProfile profile;
    PaStream* stream = nullptr;
    std::unique_ptr<StreamResampler> captureResampler;
    std::unique_ptr<StreamResampler> playbackResampler;

    SampleBlock playbackBuffer{1, 0};
    std::atomic<std::int32_t> playbackFrames{0};
    std::atomic<bool> playing{false};
    std::atomic<std::int32_t> position{0};
    std::atomic<std::int32_t> startFrame{0};
    std::atomic<std::int32_t> endFrame{0};
    std::atomic<std::int32_t> playbackRate{44100};
    std::mutex playbackLock;

    SampleBlock captureBlock{1, 512};
    bool driverReady = false;
    const float clientRate = 44100.0f;
    std::unique_ptr<AudioDeviceChangeListenerImpl> deviceListener;
    // Set by the device monitor's thread, read and cleared on the main thread.
    std::atomic<bool> deviceChanged{false};

    std::int32_t streamInputChannels = 0;
    std::int32_t streamOutputChannels = 0;
    std::int32_t streamInputChannelIndex = 0;
    double streamInputLatency = 0;
    double streamOutputLatency = 0;
    double streamSampleRate = 44100;

    std::atomic<float> inputPeak{0};
    std::array<std::atomic<float>, 2> outputPeak{};

    std::vector<DeviceEntry> devices;
    std::vector<HostApiEntry> hostApis;
    const std::vector<double> sampleRates{44100, 48000};
    const std::vector<double> bufferSizes{32, 64, 128, 256, 512, 1024, 2048, 4096};
    std::int32_t selectedInputDevice = -1;
    std::int32_t selectedOutputDevice = -1;
    std::int32_t selectedHostApi = 0;
    std::int32_t selectedSampleRate = 0;
    std::int32_t selectedBufferSize = 4;
    std::int32_t selectedInputChannel = 0;

    std::atomic<bool> monitorEnabled{false};
    std::atomic<float> monitorGain{1.0f};
    std::string statusText = "未初始化";

    // Uploads at other rates: the accepted source rates, and the largest chunk a conversion may
    // produce (2^25 frames, 128 MiB of samples, about 11.6 minutes at 48000 Hz).
    static constexpr double kMinChunkRate = 8000;
    static constexpr double kMaxChunkRate = 384000;
    static constexpr std::int64_t kMaxChunkFrames = std::int64_t{1} << 25;

private:
    void rebuildFromSelection();
    bool reconvertPlaybackBuffer();
    void reportPlaybackStatus(float levelA, float levelB);
    void renderChunk(float* output, unsigned long frames, std::uint64_t& rendered);
    void shutDownStream();

    void stopPlayback(float seconds);
    void seekPlayback(float seconds);
    void rewindPlayback();
    void installChunk(SampleBlock& chunk, std::int32_t frames, std::int32_t rate, bool report);
    void startConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target, bool upload);
    void finishConversion(ChunkConversion::Result& result, bool upload);
    void abandonConversion();
    // Keeps a transport command for after the running conversion; false when none runs.
    bool holdBehindConversion(std::function<void()> command);
    void releaseHeldCommands();

    // Loop thread: the conversion in flight and the commands waiting for it.
    ChunkConversion* conversion = nullptr;
    std::vector<std::function<void()>> heldCommands;
    bool streamStarted = false;

    EventManager& events;
    TraceRing& callbackRing;
    // Set when PortAudio hung while stopping a stream (its server vanished): it is not
    // touched again, so shutdown cannot hang on it.
    bool driverWedged = false;
};

}  // namespace brisant
