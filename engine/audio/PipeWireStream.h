// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace brisant {

// The duplex stream of PipeWireBackend: a capture and a playback pw_stream in one node group (so
// one driver schedules both), each aimed at its device by target.object and linked by the session
// manager. Both run their process callback on the context's real-time data thread, one after the
// other in an order the graph does not promise: the capture side fills a FIFO allocated at open,
// and the playback side hands the callback the frames of earlier cycles (the graph's clock tells
// them apart) with its own buffer, in pieces of at most the open's period. The input thus lags
// the output by one cycle whichever side runs first, and an order that turns loses nothing. A
// one-sided stream calls the callback from its only side. PipeWire's adapter converts to the format asked
// for (the profile's rate, interleaved 32-bit floats), so the callback sees the rate of the
// request whatever the graph runs at; a quantum the graph grants other than the one asked for
// (node.latency) only changes how many pieces a cycle has.
//
// A core error (the server died or broke the connection) or a stream in error marks the stream
// lost, told once. Nothing here waits on the server but the open's round trip (bounded): stop
// only waits for a running callback, and the destructor's calls queue messages and join the
// stream's own threads, which never wait on the server.
//
// Threads: open and start on the opener's thread; stop and the destructor on the loop thread;
// process on PipeWire's data thread (no lock, no allocation, no system call); the core and
// stream events on the stream's pw_thread_loop.
class PipeWireStream : public BackendStream {
public:
    static constexpr int kOpenWaitMs = 3000;
    // Frames the capture FIFO and the input buffer hold: PipeWire's largest quantum, converted.
    static constexpr std::uint32_t kMaxCycleFrames = 16384;

    struct Targets {
        std::string source;  // node.name of the input device ("" without an input side)
        std::string sink;    // node.name of the output device
    };

    static std::unique_ptr<PipeWireStream> open(const StreamRequest& request, const Targets& targets,
                                                AudioCallback callback, void* user, StreamLost lost, std::string& error);
    ~PipeWireStream() override;
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    bool start(std::string& error) override;
    void stop() override;
    StreamFormat format() const override { return streamFormat; }

    struct State;  // what PipeWire's threads reach

private:
    explicit PipeWireStream(std::unique_ptr<State> state);
    bool connect(const StreamRequest& request, const Targets& targets, StreamLost lost, std::string& error);

    std::unique_ptr<State> state;
    StreamFormat streamFormat;
};

}  // namespace brisant
