// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/Superprocess.h"

#include "host/scanning/PluginScannerSubprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace Brisant4
{

namespace
{
constexpr auto responseTimeout = std::chrono::seconds (10);

// How long the worker may stay silent (including its start on a busy machine) before the library
// reports the connection lost. A crashed worker is noticed sooner: the next ping cannot be written.
constexpr int workerPingTimeoutMs = 8000;

constexpr auto workerExitGrace = std::chrono::milliseconds (1000);

// Child processes of this host, finished ones included. The library keeps the worker's process
// handle to itself, so the worker is recognised as the child that its launch added; the host
// starts no other processes.
std::set<pid_t> childProcesses()
{
    std::set<pid_t> children;
    const auto self = getpid();

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();

        if (pid <= 0)
            continue;

        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});

        if (fields.size() > 1 && fields[1].getIntValue() == self)
            children.insert (pid);
    }

    return children;
}
} // namespace

Superprocess::Superprocess (const juce::File& workerExecutable)
{
    const auto before = childProcesses();

    // No standard streams for the worker: nobody reads them, and a full pipe would block it.
    started = launchWorkerProcess (workerExecutable, scannerWorkerIdentifier, workerPingTimeoutMs, 0);

    for (const auto pid : childProcesses())
        if (before.count (pid) == 0)
            workerPid = pid;
}

Superprocess::~Superprocess()
{
    // Closing the connection here, while this object is whole, keeps the library's lost-connection
    // callback away from a half-destroyed object.
    killWorkerProcess();
    endWorkerProcess();
}

void Superprocess::endWorkerProcess()
{
    if (workerPid <= 0)
        return;

    const auto deadline = std::chrono::steady_clock::now() + workerExitGrace;

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (waitpid (workerPid, nullptr, WNOHANG) != 0)
            return; // reaped, or not ours to reap any more

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    kill (workerPid, SIGKILL);
    waitpid (workerPid, nullptr, 0);
}

bool Superprocess::sendRequest (const juce::MemoryBlock& request)
{
    return started && sendMessageToWorker (request);
}

Superprocess::Response Superprocess::waitForResponse()
{
    std::unique_lock<std::mutex> lock (mutex);

    if (! condition.wait_for (lock, responseTimeout, [this] { return ! responses.empty() || connectionLost; }))
        return { WaitResult::timeout, nullptr };

    if (connectionLost)
    {
        connectionLost = false;
        return { WaitResult::connectionLost, nullptr };
    }

    auto document = std::move (responses.front());
    responses.pop_front();

    const auto line = "[Brisant4] Found one: " + document->toString() + "\n";
    std::fputs (line.toRawUTF8(), stdout);
    std::fflush (stdout);

    return { WaitResult::response, std::move (document) };
}

void Superprocess::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    const std::lock_guard<std::mutex> guard (mutex);

    if (auto document = juce::parseXML (message.toString()))
        if (document->hasTagName ("LIST") || document->hasTagName ("INTERLIST"))
            responses.push_back (std::move (document));

    condition.notify_all();
}

void Superprocess::handleConnectionLost()
{
    const std::lock_guard<std::mutex> guard (mutex);
    connectionLost = true;
    condition.notify_all();
}

} // namespace Brisant4
