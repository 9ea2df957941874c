// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/tests/PipeWireTestServer.h"

#include "audio/tests/QuietSpawn.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a private D-Bus daemon, PipeWire and WirePlumber as child processes, and moves known audio
// in and out of them with pw-cat. The constructor builds the folder tree and sets the environment
// before it spawns the bus, because every child inherits that environment; start then brings up
// the server and session manager. feed and record need a started server, since they link ports of
// its nodes by name. Readiness is found by polling through waitFor. The process ids are the shared
// state: end reaps a child and resets its id to -1, so kill, start and the destructor can follow
// one another.
extern char** environ;

namespace brisant::testing {

namespace {

using namespace std::chrono_literals;

// The node names must equal kSink and kSource, which link and waitForDefaults look for. The FL and
// FR positions give the ports their suffixes, such as input_FL and monitor_FR, that feed and
// record link to.
constexpr const char* kDropIn = R"(context.properties = {
    default.clock.min-quantum = 256
}
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "brisant-sink"
               node.description = "Brisant Test Sink" media.class = Audio/Sink
               audio.position = [ FL FR ] monitor.channel-volumes = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "brisant-source"
               node.description = "Brisant Test Source" media.class = Audio/Source/Virtual
               audio.position = [ FL FR ] } }
]
)";

// Blocks without a timeout until the program exits. A failed spawn, a failed wait and death by a
// signal all give -1, so a caller comparing with 0 sees each as failure.
int runToEnd(std::vector<std::string> args)
{
    const pid_t pid = spawnQuietly(std::move(args));
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Signals a child and reaps it, killing it when it does not end within 10 s.
void end(pid_t& pid, int signal)
{
    // An id of 0 or -1 would make kill signal the whole process group or every process it may
    // reach.
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // With WNOHANG, 0 means the child still runs; its id (reaped) or -1 (nothing to wait for) ends
    // the loop.
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it reaps the child, leaving no
            // zombie.
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The caller's field is cleared too, so a second end does nothing instead of signalling an id
    // the system may have reused.
    pid = -1;
}

// The predicate is tested before the clock, so a condition that already holds succeeds even with a
// zero timeout. A slow predicate is not interrupted and can overrun the deadline.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples, int rate)
{
    std::ofstream file(path, std::ios::binary);
    const auto put32 = [&](std::uint32_t value) { file.write(reinterpret_cast<const char*>(&value), 4); };
    const auto put16 = [&](std::uint16_t value) { file.write(reinterpret_cast<const char*>(&value), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    file.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36.
    put32(36 + bytes);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(3);  // IEEE float
    put16(1);
    put32(static_cast<std::uint32_t>(rate));
    // Bytes per second for one channel of 4-byte samples: 48000 Hz gives 192000.
    put32(static_cast<std::uint32_t>(rate) * 4);
    put16(4);
    put16(32);
    file.write("data", 4);
    put32(bytes);
    file.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The samples of a float WAV file's data chunk (the rest of its chunks skipped).
std::vector<float> readFloatWav(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    char tag[4];
    std::uint32_t size = 0;
    // Skips "RIFF", its size and "WAVE", to stand at the first chunk.
    file.seekg(12);
    while (file.read(tag, 4) && file.read(reinterpret_cast<char*>(&size), 4)) {
        if (std::memcmp(tag, "data", 4) == 0) {
            std::vector<float> samples(size / sizeof(float));
            file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
            // The header may promise more than the file holds; only the whole floats really read
            // are kept.
            samples.resize(static_cast<std::size_t>(file.gcount()) / sizeof(float));
            return samples;
        }
        // Chunks are padded to an even length: one of 5 bytes takes up 6.
        file.seekg(size + (size & 1), std::ios::cur);
    }
    return {};
}

}  // namespace

bool PipeWireTestServer::available()
{
    // "command -v" is built into the shell, hence the sh; it exits non-zero for a program not on
    // PATH.
    for (const char* tool : {"pipewire", "wireplumber", "pw-cat", "pw-link", "pw-metadata", "dbus-daemon"})
        if (runToEnd({"sh", "-c", std::string("command -v ") + tool}) != 0)
            return false;
    return true;
}

PipeWireTestServer::PipeWireTestServer()
{
    char folder[] = "/tmp/brisant-pw-unit-XXXXXX";
    // mkdtemp fills in the X's in place. The fallback is the shared /tmp, which the destructor
    // must not delete.
    root = mkdtemp(folder) != nullptr ? folder : "/tmp";
    std::filesystem::create_directories(root / "run");
    std::filesystem::create_directories(root / "config" / "pipewire" / "pipewire.conf.d");
    std::filesystem::create_directories(root / "state");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::ofstream(root / "config" / "pipewire" / "pipewire.conf.d" / "brisant-test.conf") << kDropIn;
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // A value left over from the user's session could lead clients to another server.
    unsetenv("PIPEWIRE_REMOTE");
    const std::string address = "unix:path=" + (root / "run" / "bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // --nofork keeps the daemon itself as the child, so the stored id is the one that end has to
    // signal.
    bus = spawnQuietly({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    waitFor([&] { return std::filesystem::exists(root / "run" / "bus"); }, 10s);
}

PipeWireTestServer::~PipeWireTestServer()
{
    // A stopped process does not act on SIGTERM until it is continued, so without this a frozen
    // server would use up the 10 s in end.
    thaw();
    stopFeed();
    end(recorder, SIGKILL);
    end(pipewire, SIGTERM);
    end(wireplumber, SIGTERM);
    end(bus, SIGTERM);
    std::error_code ignored;
    if (root != "/tmp")
        std::filesystem::remove_all(root, ignored);
}

bool PipeWireTestServer::start()
{
    // A server killed with SIGKILL leaves its socket behind, and the wait below would take that
    // for the new server's. The prefix match removes the files named after the socket as well.
    for (const auto& entry : std::filesystem::directory_iterator(root / "run"))
        if (entry.path().filename().string().rfind("pipewire-0", 0) == 0)
            std::filesystem::remove(entry.path());
    pipewire = spawnQuietly({"pipewire"});
    if (!waitFor([&] { return std::filesystem::exists(root / "run" / "pipewire-0"); }, 20s))
        return false;
    // WirePlumber is a client of the server, so it starts once the socket exists.
    wireplumber = spawnQuietly({"wireplumber"});
    return waitForDefaults(20000);
}

bool PipeWireTestServer::waitForDefaults(int timeoutMs) const
{
    // Each poll runs pw-metadata afresh and needs both node names in its output; a failed popen
    // just counts as not ready yet.
    return waitFor(
        [] {
            FILE* pipe = popen("pw-metadata 0 2>/dev/null", "r");
            if (pipe == nullptr)
                return false;
            std::string text;
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                text.append(chunk, got);
            pclose(pipe);
            return text.find(kSink) != std::string::npos && text.find(kSource) != std::string::npos;
        },
        std::chrono::milliseconds(timeoutMs));
}

// The bus and the folder stay, so start can be called again on the same object. A recorder is left
// for stopRecording or the destructor to reap.
void PipeWireTestServer::kill()
{
    thaw();
    end(pipewire, SIGKILL);
    end(wireplumber, SIGTERM);
    end(feeder, SIGKILL);
}

void PipeWireTestServer::freeze() const
{
    if (pipewire <= 0)
        return;
    ::kill(pipewire, SIGSTOP);
    int status = 0;
    // kill returns before the stop has taken effect. WUNTRACED makes waitpid report a stopped
    // child too, and the loop repeats only when a signal interrupts the wait.
    while (waitpid(pipewire, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
}

// SIGCONT does nothing to a running server, so callers need not know whether it is frozen.
void PipeWireTestServer::thaw() const
{
    if (pipewire > 0)
        ::kill(pipewire, SIGCONT);
}

bool PipeWireTestServer::link(const std::string& output, const std::string& input) const
{
    // The ports of a pw-cat just spawned appear only after it has connected, so pw-link is retried
    // until it succeeds.
    return waitFor([&] { return runToEnd({"pw-link", output, input}) == 0; }, 10s);
}

bool PipeWireTestServer::feed(double frequency, double amplitude)
{
    // Two minutes of mono, 5,760,000 samples at 48000 Hz; the signal ends by itself after that.
    std::vector<float> sine(static_cast<std::size_t>(kRate) * 120);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / kRate));
    const auto path = root / "feed.wav";
    writeFloatWav(path, sine, kRate);
    // Target 0 keeps pw-cat from being linked automatically, leaving only the links made below,
    // which find it by this node name.
    feeder = spawnQuietly({"pw-cat", "--playback", "--target", "0", "-P", "{ node.name = brisant-unit-feeder }", path.string()});
    return feeder > 0 && link("brisant-unit-feeder:output_MONO", std::string(kSource) + ":input_FL") &&
           link("brisant-unit-feeder:output_MONO", std::string(kSource) + ":input_FR");
}

void PipeWireTestServer::stopFeed() { end(feeder, SIGTERM); }

bool PipeWireTestServer::record()
{
    recording = root / "recording.wav";
    // The f32 format is what readFloatWav expects, as it does not look at the format chunk.
    recorder = spawnQuietly({"pw-cat", "--record", "--target", "0", "-P", "{ node.name = brisant-unit-recorder }", "--rate",
                      std::to_string(kRate), "--channels", "2", "--format", "f32", recording.string()});
    return recorder > 0 && link(std::string(kSink) + ":monitor_FL", "brisant-unit-recorder:input_FL") &&
           link(std::string(kSink) + ":monitor_FR", "brisant-unit-recorder:input_FR");
}

std::vector<float> PipeWireTestServer::stopRecording()
{
    // end returns only after pw-cat has exited, so the file is complete when it is read.
    end(recorder, SIGINT);  // pw-cat finishes the file's header on SIGINT
    return readFloatWav(recording);
}

}  // namespace brisant::testing
