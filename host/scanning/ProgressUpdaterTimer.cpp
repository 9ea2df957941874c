// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/ProgressUpdaterTimer.h"

#include "host/app/IPCServer.h"
#include "host/app/MainApplication.h"
#include "protocol/PluginScanProgressMessage.h"

namespace Brisant4
{

// Copies the application's scan progress and plugin names into a message on each timer tick and
// sends it to the engine, until stop ends the sending for good.
ProgressUpdaterTimer::ProgressUpdaterTimer (MainApplication& application) : app (application)
{
}

ProgressUpdaterTimer::~ProgressUpdaterTimer()
{
    stopTimer();
}

void ProgressUpdaterTimer::timerCallback()
{
    const std::lock_guard<std::mutex> guard (sendLock);

    if (stopped)
        return;

    PluginScanProgressMessage progress;
    progress.progress = app.scanProgress;
    progress.found = app.foundName.get();
    progress.scanning = app.scanningName.get();
    app.ipcServer->sendMessage (progress);
}

void ProgressUpdaterTimer::stop()
{
    // Waits for a callback that is in the middle of sending. One that gets the lock later finds
    // `stopped` set and sends nothing, which stopping the timer alone would not ensure.
    const std::lock_guard<std::mutex> guard (sendLock);
    stopped = true;
    stopTimer();
}

} // namespace Brisant4
