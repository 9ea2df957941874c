// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/ChunkConversion.h"

#include <samplerate.h>

#include <algorithm>
#include <limits>
#include <new>

namespace brisant {

namespace {

// Source frames per converter call: small enough that an abandoned job stops within a few tens
// of milliseconds, large enough that the calls cost nothing next to the conversion itself.
constexpr long kPieceFrames = 65536;

// libsamplerate's codes for the failures met before or around the converter.
constexpr int kErrorMalloc = 1;
constexpr int kErrorBadRatio = 6;

}  // namespace

ChunkConversion::ChunkConversion(SampleBlock source, double fromRate, std::int32_t toRate, std::int64_t target,
                                 Finished finished)
    : source(std::move(source)), ratio(toRate / fromRate), target(target), finished(std::move(finished))
{
    request.data = this;
    result.rate = toRate;
    result.inputFrames = this->source.frames;
}

ChunkConversion* ChunkConversion::start(uv_loop_t* loop, SampleBlock source, double fromRate, std::int32_t toRate,
                                        std::int64_t target, Finished finished)
{
    auto* job = new ChunkConversion(std::move(source), fromRate, toRate, target, std::move(finished));
    if (uv_queue_work(loop, &job->request, onWork, onAfterWork) == 0)
        return job;
    // No thread pool to hand it to: converting here is slow but loses nothing.
    onWork(&job->request);
    onAfterWork(&job->request, 0);
    return nullptr;
}

void ChunkConversion::abandon()
{
    abandoned = true;
    finished = nullptr;
    // Not started yet: the pool never runs it, and onAfterWork frees the job as usual.
    uv_cancel(reinterpret_cast<uv_req_t*>(&request));
}

void ChunkConversion::onWork(uv_work_t* request)
{
    static_cast<ChunkConversion*>(request->data)->convert();
}

void ChunkConversion::onAfterWork(uv_work_t* request, int)
{
    auto* job = static_cast<ChunkConversion*>(request->data);
    if (!job->abandoned && job->finished)
        job->finished(job->result);
    delete job;
}

void ChunkConversion::convert()
{
    if (!src_is_valid_ratio(ratio) || target > std::numeric_limits<std::int32_t>::max() || target < 0) {
        result.error = kErrorBadRatio;
        return;
    }
    try {
        result.samples.resize(1, static_cast<std::int32_t>(target));
    } catch (const std::bad_alloc&) {
        result.error = kErrorMalloc;
        return;
    }
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    if (!converter) {
        result.error = error;
        return;
    }
    const auto total = static_cast<long>(source.frames);
    long used = 0;
    long generated = 0;
    SRC_DATA data{};
    data.src_ratio = ratio;
    // The same stream of calls as one src_simple, cut into pieces so that abandon takes effect.
    while (!abandoned) {
        const long piece = std::min(kPieceFrames, total - used);
        data.data_in = source.data() + used;
        data.input_frames = piece;
        data.data_out = result.samples.data() + generated;
        data.output_frames = static_cast<long>(target) - generated;
        data.end_of_input = used + piece >= total ? 1 : 0;
        if ((error = src_process(converter, &data)) != 0) {
            result.error = error;
            break;
        }
        used += data.input_frames_used;
        generated += data.output_frames_gen;
        const bool flushed = data.end_of_input && data.input_frames_used == piece && data.output_frames_gen == 0;
        const bool stuck = data.input_frames_used == 0 && data.output_frames_gen == 0;
        if (flushed || stuck || generated >= target)
            break;
    }
    src_delete(converter);
    result.inputUsed = used;
    result.frames = result.error == 0 ? static_cast<std::int32_t>(generated) : 0;
}

}  // namespace brisant
