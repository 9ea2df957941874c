// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioService.h"
#include "audio/tests/JackIsolation.h"
#include "audio/tests/QuietSpawn.h"
#include "config/ConfigSection.h"
#include "config/ConfigService.h"
#include "core/ClientOut.h"
#include "core/Log.h"

#include <jack/jack.h>
#include <uv.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brisant::testing {

// A jackd with the dummy driver under a unique name; every JACK client of this process (the JACK
// backend's among them) finds it through JACK_DEFAULT_SERVER.
// It runs in this process's own JACK files (see JackIsolation).
class JackServerProcess {
public:
    explicit JackServerProcess(int rate) : rate(rate)
    {
        name = "brisant-unit-" + std::to_string(getpid()) + "-" + std::to_string(rate);
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        start();
    }
    ~JackServerProcess()
    {
        stop(SIGTERM);
        unsetenv("JACK_DEFAULT_SERVER");
    }
    JackServerProcess(const JackServerProcess&) = delete;
    JackServerProcess& operator=(const JackServerProcess&) = delete;

    // A server that hangs: it answers no request until resumed. The stop takes effect only when
    // each of the server's threads is next scheduled, so this waits until the server is stopped:
    // a request sent before that could still be answered.
    void freeze() const
    {
        kill(pid, SIGSTOP);
        int status = 0;
        while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
    }
    void thaw() const { kill(pid, SIGCONT); }

    // The server dies (SIGKILL) or quits (SIGTERM) under its clients; start brings it back under
    // the same name, as a restarted server or a new login's.
    // A server that does not quit within 10 s of SIGTERM is killed, so that a test never waits on
    // it for good.
    void stop(int signal)
    {
        if (pid > 0) {
            kill(pid, signal);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        pid = -1;
        ready = false;
    }
    void start()
    {
        pid = spawnQuietly({"jackd", "-n", name, "--no-realtime", "-S", "-d", "dummy", "-r", std::to_string(rate), "-p",
                            "512", "-C", "2", "-P", "2"});
        if (pid <= 0)
            return;
        // Probed from a process of its own: a JACK client of this process opened on a new server
        // while one of a dead server's is still open re-points libjack's shared state, and closing
        // the old one then crashes.
        const pid_t probe = spawnQuietly({"jack_wait", "-s", name, "-w", "-t", "20"});
        int status = 0;
        ready = probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool ready = false;
    std::string name;

private:
    JackIsolation::Turn turn;  // taken before the spawn, released after the wait
    int rate;
    pid_t pid = -1;
};

// Registers the engine logger with a thread-safe sink into memory (pattern "level|text").
class LogCapture {
public:
    LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096))
    {
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::drop(kLoggerName);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(kLoggerName); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink->last_formatted(); }
    std::size_t count(const std::string& line) const
    {
        std::size_t n = 0;
        for (const auto& entry : lines())
            n += entry.find(line) != std::string::npos;
        return n;
    }
    bool contains(const std::string& line) const { return count(line) > 0; }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Runs the loop until done() holds; false after a minute.
template <typename Done>
bool runLoopUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the loop until the chunk conversion in flight has been swapped in.
inline bool finishConversion(AudioService& audio)
{
    return runLoopUntil([&] { return !audio.player.conversionPending(); });
}

// Runs the loop until the open under way has answered (the backend opens and starts off the loop).
inline bool settle(AudioService& audio)
{
    return runLoopUntil([&] { return !audio.stream.opening(); });
}

// Opens the stream as the engine does and waits for the backend's answer.
inline bool openStream(AudioService& audio)
{
    audio.openStream();
    return settle(audio);
}

// The configuration document of the tests: every test shares this one and resets it.
inline ConfigService& testConfig()
{
    static ConfigService* config = new ConfigService();  // never written out at exit
    return *config;
}

inline ConfigService& freshConfig(const nlohmann::json& root)
{
    ConfigService& config = testConfig();
    config.root = root;
    config.clean = true;
    config.path = (std::filesystem::temp_directory_path() / ("brisant-audio-test-" + std::to_string(getpid()) + ".json")).string();
    return config;
}

// The audio service's section of the tests' document.
inline ConfigSection audioSection()
{
    return ConfigSection(testConfig(), "Audio");
}

// What the audio service sent to the front-end, recorded as it was sent (the service sends on
// the loop thread; the test reads from any).
class RecordingClientOut : public ClientOut {
public:
    void sendAudioStatus(std::string_view json) override { record(statuses, json); }
    void sendDeviceChange(std::string_view json) override { record(deviceChanges, json); }
    // The audio service sends neither.
    void sendPluginStatus(std::string_view) override {}
    void sendProcessedBlock(std::int32_t, std::span<const float* const>, std::size_t) override {}

    std::vector<std::string> audioStatuses() const { return copy(statuses); }
    std::vector<std::string> deviceChangeMessages() const { return copy(deviceChanges); }

private:
    void record(std::vector<std::string>& into, std::string_view json)
    {
        std::lock_guard lock(mutex);
        into.emplace_back(json);
    }
    std::vector<std::string> copy(const std::vector<std::string>& from) const
    {
        std::lock_guard lock(mutex);
        return from;
    }

    mutable std::mutex mutex;
    std::vector<std::string> statuses, deviceChanges;
};

}  // namespace brisant::testing
