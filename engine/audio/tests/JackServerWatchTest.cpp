// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/JackServerWatch.h"

#include "audio/DeviceNotifications.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace brisant {
namespace {

using testing::JackServerProcess;
using namespace std::chrono_literals;

// What the watch tells, as "added ID" / "removed ID" lines.
class HeardNotifications : public DeviceNotifications {
public:
    void onDeviceStateChanged(const std::string& id, std::uint32_t) override { note("state " + id); }
    void onDeviceAdded(const std::string& id) override { note("added " + id); }
    void onDeviceRemoved(const std::string& id) override { note("removed " + id); }
    void onDefaultDeviceChanged(int, int, const std::string& id) override { note("default " + id); }
    void onPropertyValueChanged(const std::string& id, const PropertyKey&) override { note("property " + id); }

    // Waits until the line was heard; everything heard so far either way.
    std::vector<std::string> waitFor(const std::string& line, std::chrono::seconds timeout = 10s)
    {
        std::unique_lock hold(lock);
        changed.wait_for(hold, timeout, [&] { return std::find(heard.begin(), heard.end(), line) != heard.end(); });
        return heard;
    }

private:
    void note(std::string line)
    {
        std::lock_guard hold(lock);
        heard.push_back(std::move(line));
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> heard;
};

// jack_metro: a client of another process with one audio port.
class Metronome {
public:
    explicit Metronome(const std::string& name) : pid(testing::spawnQuietly({"jack_metro", "-n", name, "-b", "120"})) {}
    ~Metronome() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    bool running() const { return pid > 0; }

private:
    pid_t pid = -1;
};

bool waitConnected(const JackServerWatch& watch, bool wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (watch.connected() != wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return watch.connected() == wanted;
}

// The clients present at the start are not news; a client of another process with audio ports
// is, coming and going; this process's own clients (the stream's, by name) are not. A server that
// dies takes its clients with it, and one that comes up again brings them back.
TEST(JackServerWatchTest, OtherProcessesClientsWithAudioPortsComeAndGoWithTheServer)
{
    auto server = std::make_unique<JackServerProcess>(44100);
    ASSERT_TRUE(server->ready);
    HeardNotifications heard;
    auto ownClients = std::make_shared<JackClientNames>();
    JackServerWatch watch(heard, ownClients);
    watch.start();
    ASSERT_TRUE(waitConnected(watch, true));

    // A client of the engine's own, known by the name the server gave it.
    jack_client_t* own = jack_client_open("PortAudio", JackNoStartServer, nullptr);
    ASSERT_NE(own, nullptr);
    ownClients->add(jack_get_client_name(own));
    ASSERT_NE(jack_port_register(own, "out_0", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);
    ASSERT_EQ(jack_activate(own), 0);

    Metronome metronome("brisant-metro");
    ASSERT_TRUE(metronome.running());
    heard.waitFor("added jack:brisant-metro");
    metronome.stop();
    heard.waitFor("removed jack:brisant-metro");
    jack_client_close(own);
    EXPECT_EQ(heard.waitFor("removed jack:brisant-metro", 1s),
              (std::vector<std::string>{"added jack:brisant-metro", "removed jack:brisant-metro"}));
    EXPECT_EQ(watch.friendlyName("jack:brisant-metro"), "brisant-metro");

    server.reset();
    heard.waitFor("removed jack:system");
    ASSERT_TRUE(waitConnected(watch, false));
    server = std::make_unique<JackServerProcess>(44100);
    ASSERT_TRUE(server->ready);
    EXPECT_EQ(heard.waitFor("added jack:system", 15s),
              (std::vector<std::string>{"added jack:brisant-metro", "removed jack:brisant-metro", "removed jack:system",
                                        "added jack:system"}));
}

}  // namespace
}  // namespace brisant
