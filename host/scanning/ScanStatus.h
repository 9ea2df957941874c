// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>

namespace Brisant4
{

// A String written by one thread while others read it. juce::String shares its text between
// copies, so copying it while another thread assigns can read freed memory; every access here
// takes a copy under the lock instead.
class SharedString
{
public:
    SharedString& operator= (const juce::String& newValue)
    {
        const std::lock_guard<std::mutex> guard (lock);
        value = newValue;
        return *this;
    }

    juce::String get() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return value;
    }

private:
    mutable std::mutex lock;
    juce::String value;
};

// What the scan job, the out-of-process scanner, the IPC server's dispatch and the progress timer
// share about the current scan. Each member is consistent on its own; readers tolerate a value
// that is one step behind.
struct ScanStatus
{
    SharedString scanningName;             // the plugin file being scanned; empty when idle
    SharedString foundName;                // the last plugin the scanner worker reported
    std::atomic<float> scanProgress { 0.0f };
    std::atomic<bool> stopRequested { true };
    std::atomic<int> scanRunning { 0 };    // 1 from queueing a scan job until it has ended
    SharedString lv2ScanFolders;           // the LV2 search path of the scan, for the host's own LV2 format
};

} // namespace Brisant4
