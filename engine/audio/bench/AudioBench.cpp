// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the real-time callback per buffer (capture with 48000 -> 44100 resampling, chunk
// playback and monitoring on; live playback of a stereo 44100 Hz stream converted to 48000 Hz on
// or off) as a fraction of the buffer period, its median and p99.9 per call
// (also with the input overflow flag on every call, the path that reports a warning), and the
// capture resampler against bare libsamplerate on the same data. Prints the figures after the
// usual table. The engine's logger writes to a log file in a temporary folder, as in the engine;
// its console copy goes to standard error (run with 2>/dev/null).
#include "audio/AudioService.h"

#include "config/ConfigSection.h"
#include "config/ConfigService.h"
#include "core/ClientOut.h"
#include "core/Log.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using brisant::AudioService;
using brisant::LivePlayback;
using brisant::StreamResampler;

constexpr double kRate = 48000;
// Live playback: 20 ms packets, kept above the largest prefill target (882 + 882 + 512 frames).
constexpr std::int32_t kPacketFrames = 882;
constexpr std::size_t kLiveFill = 4 * kPacketFrames;

std::vector<float> sine(std::size_t frames, std::size_t channels)
{
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            samples[i * channels + c] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
    return samples;
}

void callbackCost(benchmark::State& state)
{
    const auto frames = static_cast<std::int32_t>(state.range(0));
    const auto flags = static_cast<std::uint32_t>(state.range(1));
    const bool live = state.range(2) != 0;
    brisant::ConfigService config;
    brisant::NoClientOut client;
    AudioService audio(*uv_default_loop(), client, brisant::ConfigSection(config, "Audio"));
    audio.profile.sampleRate = static_cast<std::int32_t>(kRate);
    audio.stream.inputChannels = 2;
    audio.stream.outputChannels = 2;
    audio.stream.inputChannelIndex = 1;
    audio.stream.sampleRate = kRate;
    audio.stream.captureBlock.resize(1, frames);
    audio.stream.captureResampler = std::make_unique<StreamResampler>(1, kRate, frames, 44100.0, frames);
    audio.stream.playbackResampler = std::make_unique<LivePlayback>(2, 44100.0, kRate, 80 * std::max(frames, 128), frames);
    LivePlayback& livePlayback = *audio.stream.playbackResampler;
    const std::vector<float> packet = sine(kPacketFrames, 2);
    std::uint64_t captured = 0;
    audio.captureSink = [&captured](const float*, unsigned long, unsigned long n) {
        captured += n;
        return static_cast<int>(n);
    };
    audio.statusSink = [](bool, double, float, float) { return 0; };
    audio.stream.monitorEnabled = true;
    const std::vector<float> chunk = sine(static_cast<std::size_t>(kRate) * 10, 1);
    audio.onPlaybackUpdateBuffer(static_cast<std::int32_t>(chunk.size()), 1, kRate, chunk.data(), false);
    audio.onPlaybackPlay(0.0f, 10.0f);

    const std::vector<float> input = sine(static_cast<std::size_t>(frames), 2);
    std::vector<float> output(static_cast<std::size_t>(frames) * 2);
    brisant::CallbackTime time{0, 0, 0};
    const std::int32_t rewindAt = audio.player.endFrame() - 2 * frames;
    // Per-call wall times, kept in memory reserved beforehand.
    std::vector<double> calls;
    calls.reserve(1 << 22);
    for (auto _ : state) {
        if (live && livePlayback.fill() < kLiveFill) {
            // The loop's side, outside the measurement: the callback's cost is the figure. The
            // packets keep the fill above the prefill target, so every call converts.
            state.PauseTiming();
            for (std::size_t held = livePlayback.fill(); held < kLiveFill + kPacketFrames; held += kPacketFrames)
                audio.pushLivePlayback(kPacketFrames, 2, 44100.0, packet.data(), true);
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        AudioService::streamCallback(input.data(), output.data(), static_cast<unsigned long>(frames), time, flags, &audio);
        const auto end = std::chrono::steady_clock::now();
        if (calls.size() < calls.capacity())
            calls.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        benchmark::DoNotOptimize(output.data());
        if (audio.player.position() > rewindAt) {
            state.PauseTiming();
            audio.onPlaybackSeek(0.0f);
            state.ResumeTiming();
        }
    }
    if (!calls.empty()) {
        auto at = [&calls](double quantile) {
            const auto index = static_cast<std::size_t>(quantile * static_cast<double>(calls.size() - 1));
            std::nth_element(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(index), calls.end());
            return calls[index];
        };
        state.counters["median_us"] = at(0.5);
        state.counters["p99.9_us"] = at(0.999);
    }
    if (live && (livePlayback.underruns() > 0 || livePlayback.prefilling() || livePlayback.startTarget() == 0))
        state.SkipWithError("live playback did not play throughout");
    // CPU seconds per second of audio: the share of each buffer period the callback uses.
    state.counters["period_share"] =
        benchmark::Counter(frames / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(captured);
}
BENCHMARK(callbackCost)
    ->ArgNames({"frames", "flags", "live"})
    ->Args({512, 0, 0})
    ->Args({64, 0, 0})
    ->Args({512, brisant::kInputOverflow, 0})
    ->Args({64, brisant::kInputOverflow, 0})
    ->Args({512, 0, 1})
    ->Args({64, 0, 1});

// The loop's side of live playback: one 20 ms stereo packet converted from 44100 to 48000 Hz and
// queued (the callback's draining it is not timed).
void livePlaybackPush(benchmark::State& state)
{
    LivePlayback live(2, 44100.0, kRate, 80 * 512, 512);
    const std::vector<float> packet = sine(kPacketFrames, 2);
    std::vector<float> output(512 * 2);
    for (auto _ : state) {
        live.push(packet.data(), kPacketFrames, 2, true);
        state.PauseTiming();
        while (live.fill() > kLiveFill || live.prefilling())
            if (live.render(output.data(), 512) == 0)
                break;
        state.ResumeTiming();
    }
    // CPU seconds per second of audio: the share of the loop thread it takes.
    state.counters["tick_share"] =
        benchmark::Counter(kPacketFrames / 44100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(livePlaybackPush)->Unit(benchmark::kMicrosecond);

void captureResampler(benchmark::State& state)
{
    const std::vector<float> input = sine(512, 1);
    StreamResampler resampler(1, kRate, 512, 44100.0, 512);
    std::vector<float> block(512);
    for (auto _ : state) {
        resampler.pushChannel(input.data(), 512, 1, 0);
        resampler.process();
        std::lock_guard guard(resampler.lock);
        while (resampler.takeBlock(block.data()))
            benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(captureResampler);

void bareSrcProcess(benchmark::State& state)
{
    const std::vector<float> input = sine(512, 1);
    std::vector<float> output(1024);
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 1, &error);
    SRC_DATA data{};
    data.src_ratio = 44100.0 / kRate;
    for (auto _ : state) {
        data.data_in = input.data();
        data.input_frames = 512;
        data.data_out = output.data();
        data.output_frames = 1024;
        src_process(converter, &data);
        benchmark::DoNotOptimize(output.data());
    }
    src_delete(converter);
}
BENCHMARK(bareSrcProcess);

// Keeps each benchmark's figures for the summary: the median when repetitions ran, else the run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            cpuTime[run.run_name.str()] = run.GetAdjustedCPUTime();
            if (auto share = run.counters.find("period_share"); share != run.counters.end())
                periodShare[run.run_name.str()] = share->second.value;
            if (auto share = run.counters.find("tick_share"); share != run.counters.end())
                tickShare[run.run_name.str()] = {run.GetAdjustedCPUTime(), share->second.value};
            if (auto median = run.counters.find("median_us"); median != run.counters.end())
                perCall[run.run_name.str()] = {median->second.value, run.counters.at("p99.9_us").value};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTime;
    std::map<std::string, double> periodShare;
    std::map<std::string, std::pair<double, double>> tickShare;
    std::map<std::string, std::pair<double, double>> perCall;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const auto logDirectory = std::filesystem::temp_directory_path() / ("bench_audio-" + std::to_string(getpid()));
    std::filesystem::create_directories(logDirectory);
    brisant::setUpEngineLogger(logDirectory);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, share] : reporter.periodShare)
        std::printf("%s: %.3f %% of the buffer period (target < 1 %% at 512 frames)\n", name.c_str(), share * 100.0);
    for (const auto& [name, times] : reporter.perCall)
        std::printf("%s: median %.2f us, p99.9 %.2f us per call\n", name.c_str(), times.first, times.second);
    for (const auto& [name, figures] : reporter.tickShare)
        std::printf("%s: %.1f us per 20 ms packet, %.3f %% of the loop thread\n", name.c_str(), figures.first,
                    figures.second * 100.0);
    if (reporter.cpuTime.count("captureResampler") && reporter.cpuTime.count("bareSrcProcess"))
        std::printf("capture resampler / bare src_process: %.2fx (target <= 1.2x)\n",
                    reporter.cpuTime["captureResampler"] / reporter.cpuTime["bareSrcProcess"]);
    benchmark::Shutdown();
    std::filesystem::remove_all(logDirectory);
    return 0;
}
