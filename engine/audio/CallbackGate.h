// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>

namespace brisant {

class AudioService;

// What a backend holds of the engine while a stream exists: the audio callback reaches its
// service only through this gate. An open given up (its server did not answer in time) can still
// start when the server answers and call back after the service is gone; the service closes the
// gate first, and every thread that still waits in a backend for such a stream keeps its
// shared_ptr, so the gate outlives the stream whatever happens to the service.
//
// Threads: enter and leave run on the audio callback thread (no lock, no system call); close runs
// on the loop thread.
class CallbackGate {
public:
    explicit CallbackGate(AudioService* service) : service(service) {}

    // Audio callback thread: the service, or null once the gate is closed. Every non-null enter
    // is paired with a leave.
    AudioService* enter()
    {
        // Sequentially consistent on both sides: either close sees this callback inside and waits
        // for it, or this callback sees the gate closed.
        inside.fetch_add(1);
        if (closed.load()) {
            inside.fetch_sub(1);
            return nullptr;
        }
        return service;
    }
    void leave() { inside.fetch_sub(1, std::memory_order_release); }

    // Loop thread: after it returns no callback reaches the service. A callback never blocks, so
    // the wait is a few microseconds at most.
    void close();
    bool isClosed() const { return closed.load(); }
    // Loop thread: waits until no callback is inside (without closing), so that whatever the
    // callbacks so far did happens before what the caller does next, such as handing their stream
    // to a thread that frees the buffers they read.
    void settle() const;

private:
    AudioService* const service;
    std::atomic<bool> closed{false};
    std::atomic<int> inside{0};
};

}  // namespace brisant
