// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <mutex>
#include <thread>

namespace brisant {

// A mutex shared with the audio callback. The callback only tries it (and does without for that
// one period when it is taken); other threads take it without ever sleeping on it, yielding until
// it is free. With no thread asleep on it, the callback's unlock never has a waiter to wake, so it
// makes no system call. Holders keep it for microseconds only.
class RealtimeMutex {
public:
    // Any thread but the audio callback's.
    void lock()
    {
        while (!mutex.try_lock())
            std::this_thread::yield();
    }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::mutex mutex;
};

}  // namespace brisant
