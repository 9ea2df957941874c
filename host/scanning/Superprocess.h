// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_events/juce_events.h>

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace Brisant4
{

// Owns one scanner worker process and talks to it: requests go out as blocks, replies come back
// on the library's connection thread and wait in `responses` for the scanning thread.
class Superprocess : private juce::ChildProcessCoordinator
{
public:
    enum class WaitResult
    {
        timeout,
        response,
        connectionLost
    };

    struct Response
    {
        WaitResult result;
        std::unique_ptr<juce::XmlElement> document; // set for a response
    };

    // Starts `workerExecutable` in the scanner-worker role.
    explicit Superprocess (const juce::File& workerExecutable);

    // Ends the worker: a healthy one quits when the connection closes; one stuck inside a plugin
    // is killed. Either way the process is reaped.
    ~Superprocess() override;

    bool isStarted() const { return started; }

    // False when there is no worker connection or the block could not be written.
    bool sendRequest (const juce::MemoryBlock& request);

    // Waits up to 10 seconds for the next reply or the end of the connection.
    Response waitForResponse();

private:
    void handleMessageFromWorker (const juce::MemoryBlock& message) override;
    void handleConnectionLost() override;
    void endWorkerProcess();

    std::mutex mutex;
    std::condition_variable condition;
    bool connectionLost = false;
    std::deque<std::unique_ptr<juce::XmlElement>> responses;

    bool started = false;
    pid_t workerPid = 0;
};

} // namespace Brisant4
