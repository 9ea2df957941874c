// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/SampleBlock.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace brisant {

// One best-quality sample-rate conversion of a mono playback chunk, run on libuv's thread pool:
// converting minutes of audio takes seconds, and the loop that serves the WebSocket and the
// capture stream must not wait for it.
//
// Threads: start and abandon run on the loop thread, and so does the finished callback. The
// worker touches only the job's own source and result.
class ChunkConversion {
public:
    struct Result {
        SampleBlock samples;            // 1 channel x the target frames
        std::int32_t frames = 0;        // frames generated; 0 after an error
        std::int64_t inputUsed = 0;     // source frames the converter consumed
        std::int32_t inputFrames = 0;   // source frames given
        std::int32_t rate = 0;          // rate of samples
        int error = 0;                  // libsamplerate's error code, 0 on success
    };
    using Finished = std::function<void(Result& result)>;

    // Converts source from fromRate to toRate into target frames and hands the result to
    // finished on loop's thread. Returns the running job, or null when finished already ran
    // here because the work could not be queued.
    static ChunkConversion* start(uv_loop_t* loop, SampleBlock source, double fromRate, std::int32_t toRate,
                                  std::int64_t target, Finished finished);

    // The result is no longer wanted: the worker stops at its next piece and finished is never
    // called. The job frees itself; the caller forgets the pointer.
    void abandon();

private:
    ChunkConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target, Finished finished);

    void convert();
    static void onWork(uv_work_t* request);
    static void onAfterWork(uv_work_t* request, int status);

    uv_work_t request{};
    SampleBlock source;  // 1 channel
    const double ratio;
    const std::int64_t target;
    Finished finished;
    Result result;
    std::atomic<bool> abandoned{false};
};

}  // namespace brisant
