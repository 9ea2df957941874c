// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of moving one plugin block through the protocol (serialize + parse of a 2-channel,
// 4096-sample ProcessAudioBufferMessage) next to a plain memcpy of the same bytes.
#include "protocol/Messages.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

// Times the protocol on one audio block, as a full round trip and as its two halves, beside a
// memcpy of equal length. Each benchmark builds the message and its byte vectors before its loop,
// so that setup stays out of the measured time. Throughput is based on the serialized size, 5 + 8
// + 32768 + 4 = 32785 bytes, which makes the figures comparable.
Brisant4::ProcessAudioBufferMessage makeBlockMessage()
{
    Brisant4::ProcessAudioBufferMessage message;
    message.slot = 1;
    message.buffer.setSize (2, 4096);
    // setSize() does not promise cleared samples, so each one is set; channel 1 is channel 0
    // shifted by one sample.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4096; ++i)
            message.buffer.setSample (ch, i, std::sin ((float) (i + ch) * 0.01f));
    return message;
}

void BM_MemcpySameBytes (benchmark::State& state)
{
    const auto message = makeBlockMessage();
    std::vector<std::uint8_t> source (message.getSize());
    message.serialize (source.data(), source.size());
    std::vector<std::uint8_t> destination (source.size());

    for (auto _ : state)
    {
        std::memcpy (destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize (destination.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the copy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) source.size());
}
BENCHMARK (BM_MemcpySameBytes);

void BM_SerializeAndParse (benchmark::State& state)
{
    const auto message = makeBlockMessage();
    std::vector<std::uint8_t> wire (message.getSize());

    for (auto _ : state)
    {
        // getSize() runs here and again inside serialize(), so both calls are part of the measured
        // cost.
        message.serialize (wire.data(), message.getSize());
        // The parsed message is destroyed at the end of each pass, so allocating and freeing it is
        // timed too.
        auto parsed = Brisant4::parseMessage (wire.data(), wire.size());
        benchmark::DoNotOptimize (parsed.get());
    }
    // One pass counts the message's bytes once, although they are both written and read.
    state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) wire.size());
}
BENCHMARK (BM_SerializeAndParse);

void BM_Serialize (benchmark::State& state)
{
    const auto message = makeBlockMessage();
    std::vector<std::uint8_t> wire (message.getSize());

    for (auto _ : state)
    {
        message.serialize (wire.data(), message.getSize());
        benchmark::DoNotOptimize (wire.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) wire.size());
}
BENCHMARK (BM_Serialize);

void BM_Parse (benchmark::State& state)
{
    const auto message = makeBlockMessage();
    std::vector<std::uint8_t> wire (message.getSize());
    // The input is prepared once, leaving just parsing in the loop.
    message.serialize (wire.data(), wire.size());

    for (auto _ : state)
    {
        auto parsed = Brisant4::parseMessage (wire.data(), wire.size());
        benchmark::DoNotOptimize (parsed.get());
    }
    state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) wire.size());
}
BENCHMARK (BM_Parse);

} // namespace

// Supplies main(), which runs the benchmarks registered by the BENCHMARK lines above.
BENCHMARK_MAIN();
