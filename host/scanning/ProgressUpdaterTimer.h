// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_events/juce_events.h>

#include <mutex>

namespace Brisant4
{

class MainApplication;

// Sends the scan's progress to the engine every 100 ms while one scan job runs. The callback
// runs on the message thread; the job starts and stops it from its own thread.
class ProgressUpdaterTimer : public juce::Timer
{
public:
    static constexpr int periodMs = 100;

    explicit ProgressUpdaterTimer (MainApplication& app);
    ~ProgressUpdaterTimer() override;

    void timerCallback() override;

    // Any thread. Once it returns no further progress message is sent, so the job's result is
    // the last scan message the engine sees.
    void stop();

private:
    MainApplication& app;
    std::mutex sendLock;
    bool stopped = false;
};

} // namespace Brisant4
