// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace brisant {

// What the front-end's messages ask of the audio service; the WebSocket service routes them here.
//
// Threads: loop thread only.
class AudioControl {
public:
    virtual ~AudioControl() = default;

    // Chunk playback (playback control messages).
    virtual void onPlaybackUpdateBuffer(std::int32_t frameCount, std::int32_t channelCount, double sampleRate,
                                        const float* samples, bool interleaved) = 0;
    virtual void onPlaybackPlay(float start, float end) = 0;
    virtual void onPlaybackSeek(float seconds) = 0;
    virtual void onPlaybackStop(float seconds) = 0;
    // Live playback: returns the frames accepted.
    virtual std::uint64_t pushLivePlayback(std::int32_t frames, std::int32_t channels, double sampleRate,
                                           const float* samples, bool interleaved) = 0;
    // Sends the audio status (a status query).
    virtual void notifyStatus() = 0;
    // Whether the stream was lost (its device or server went away): the capture tick then sends
    // nothing rather than messages without frames.
    virtual bool streamLost() const = 0;
};

}  // namespace brisant
