// SPDX-License-Identifier: GPL-3.0-or-later
// PluginPanel against a real Brisant4 spawned from build/bin, on the real libuv default loop,
// with the project's VST3 test plugins.
#include "plugins/PluginPanel.h"
#include "protocol/Lv2Folders.h"
#include "protocol/MessageReader.h"

#include "config/ConfigService.h"
#include "config/ConfigSection.h"
#include "core/ClientOut.h"
#include "core/Log.h"

#include "plugins/tests/TestPluginDescription.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>

namespace brisant {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What the panel sends to the front-end, as the front-end would read it.
class RecordingClientOut : public ClientOut {
public:
    struct Block {
        std::int32_t slot;
        std::size_t frames;
        std::vector<std::vector<float>> channels;
    };

    void sendAudioStatus(std::string_view) override {}
    void sendDeviceChange(std::string_view) override {}
    void sendPluginStatus(std::string_view json) override { statuses.emplace_back(json); }
    void sendProcessedBlock(std::int32_t slot, std::span<const float* const> channels, std::size_t frames) override
    {
        Block block{slot, frames, {}};
        for (const float* channel : channels)
            block.channels.emplace_back(channel, channel + frames);
        blocks.push_back(std::move(block));
    }

    std::vector<std::string> statuses;
    std::vector<Block> blocks;
};

// Captures the engine log from every thread (nng's thread logs refused peers).
class LogLines {
public:
    LogLines()
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::drop(kLoggerName);
        spdlog::register_logger(logger);
        this->logger = logger;
    }
    ~LogLines() { spdlog::drop(kLoggerName); }
    std::string text()
    {
        logger->flush();
        return stream.str();
    }
    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }

private:
    std::ostringstream stream;
    std::shared_ptr<spdlog::logger> logger;
};

juce::PluginDescription plugin(const std::string& name)
{
    auto description = testing::testPluginDescription(name + ".vst3");
    if (!description)
        throw std::runtime_error("no description of " + name);
    return *description;
}

// Brisant4 processes that are children of this test program.
std::set<int> hostChildren()
{
    std::set<int> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (int pid; children >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "Brisant4")
                pids.insert(pid);
        }
    }
    return pids;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Scan workers of a host that was stopped mid-scan finish on their own a moment later, and may
// still write their settings into the test's home meanwhile: the test directory is removed once
// no process has its home there any more.
void waitUntilNoProcessLivesIn(const fs::path& home, std::chrono::seconds timeout = std::chrono::seconds(15))
{
    const std::string variable = "HOME=" + home.string() + '\0';
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto busy = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            std::ifstream environ(entry.path() / "environ", std::ios::binary);
            const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
            if (variables.find(variable) != std::string::npos)
                return true;
        }
        return false;
    };
    while (busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class PluginPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::srand(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(std::time(nullptr)));
        directory = fs::temp_directory_path() / ("brisant-panel-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory / "home" / ".config");
        // The host inherits HOME and keeps its settings there: one home per test.
        ::setenv("HOME", (directory / "home").c_str(), 1);
        ConfigService& config = configService;
        config.path = (directory / "config.json").string();
        config.runtimeDir = directory.string();
    }

    void TearDown() override
    {
        panel.reset();
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        waitUntilNoProcessLivesIn(directory / "home");
        fs::remove_all(directory);
    }

    ConfigService& config() { return configService; }

    std::unique_ptr<PluginPanel> makePanel()
    {
        return std::make_unique<PluginPanel>(*uv_default_loop(), client, ConfigSection(configService, "PluginPanel"));
    }

    void storeSlots(const json& slots)
    {
        config().root["PluginPanel"] = {{"slots", slots}};
    }

    // Runs the default loop until the condition holds; false on time-out.
    bool runUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    bool slotHolds(int slot, const juce::String& name)
    {
        const auto description = panel->getSlot(slot);
        return description && description->name == name && panel->slotState(slot) == PluginChain::ready;
    }

    json storedFile()
    {
        std::ifstream file(config().path);
        return json::parse(file);
    }

    LogLines log;
    fs::path directory;
    ConfigService configService;
    RecordingClientOut client;
    std::unique_ptr<PluginPanel> panel;
};

TEST_F(PluginPanelTest, DescriptionJsonRoundTripsAndKeepsTheXmlText)
{
    const auto gain = plugin("BrisantGain");
    const json object = PluginChain::descriptionToJson(gain);

    EXPECT_EQ(object.size(), 6u);
    EXPECT_EQ(object["tag"], "PLUGIN");
    EXPECT_EQ(object["name"], "BrisantGain");
    EXPECT_EQ(object["pluginFormatName"], "VST3");
    EXPECT_EQ(object["uniqueId"], gain.uniqueId);
    const std::string xml = object["rawXmlStr"];
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PLUGIN ", 0), 0u) << xml;
    EXPECT_EQ(xml, gain.createXml()->toString().toStdString());
    // Stored as one JSON string: the line ends show as \r\n in the file.
    EXPECT_NE(object.dump().find("\\r\\n"), std::string::npos);

    const auto back = PluginChain::descriptionFromJson(object);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->createIdentifierString(), gain.createIdentifierString());
    EXPECT_TRUE(back->isDuplicateOf(gain));
    // Only "tag" and "rawXmlStr" are read back.
    const json minimal = {{"tag", "PLUGIN"}, {"rawXmlStr", xml}};
    EXPECT_TRUE(PluginChain::descriptionFromJson(minimal));
}

TEST_F(PluginPanelTest, DescriptionJsonErrors)
{
    struct Case {
        json object;
        const char* error;  // nullptr: no description, no error
    };
    const Case cases[] = {
        {{{"tag", "PLUGIN"}, {"rawXmlStr", ""}}, "Could not load plugin description"},
        {{{"tag", "PLUGIN"}, {"rawXmlStr", "not xml"}}, "Could not load plugin description"},
        {{{"tag", "PLUGIN"}, {"rawXmlStr", "<OTHER name=\"x\"/>"}}, "Could not load plugin description"},
        {{{"tag", "PLUGIN"}, {"rawXmlStr", 5}}, "type must be string"},
        {{{"tag", "PLUGIN"}}, "rawXmlStr"},
        {json::array({1, 2}), "not an object"},
        {{{"tag", "SOMETHING"}, {"rawXmlStr", "<PLUGIN name=\"x\"/>"}}, nullptr},
        {{{"rawXmlStr", "<PLUGIN name=\"x\"/>"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object.dump());
        if (c.error == nullptr) {
            EXPECT_FALSE(PluginChain::descriptionFromJson(c.object));
            continue;
        }
        try {
            PluginChain::descriptionFromJson(c.object);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST_F(PluginPanelTest, ScanDirectoryListsAndDefaults)
{
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::vector<std::string> defaults{(fs::absolute(home) / ".vst3").lexically_normal().string(), "/usr/lib/vst3",
                                            "/usr/local/lib/vst3"};
    EXPECT_EQ(PluginChain::defaultScanDirs(), defaults);

    panel = makePanel();
    EXPECT_EQ(panel->chain().predefinedScanDirs, defaults);
    panel->chain().addScanDir("/a");
    panel->chain().addScanDir("/b");
    panel->chain().removeScanDir(1);  // the combined list: predefined first
    EXPECT_EQ(panel->chain().predefinedScanDirs, (std::vector<std::string>{defaults[0], defaults[2]}));
    panel->chain().removeScanDir(2);
    EXPECT_EQ(panel->chain().userScanDirs, std::vector<std::string>{"/b"});
    panel->chain().removeScanDir(7);  // out of range: nothing
    panel->chain().predefinedScanDirs.clear();
    panel->chain().addScanDir("/c");
    panel->chain().removeScanDir(0);  // no predefined entry left: the first user directory goes
    EXPECT_EQ(panel->chain().userScanDirs, std::vector<std::string>{"/c"});
    panel->chain().restoreDefaultScanDirs();
    EXPECT_EQ(panel->chain().predefinedScanDirs, defaults);
    EXPECT_EQ(panel->chain().userScanDirs, std::vector<std::string>{"/c"});
}

TEST_F(PluginPanelTest, Lv2FoldersStandBesideTheVst3OnesAndOldConfigsKeepTheirDefaults)
{
    const std::string home = std::getenv("HOME");
    const std::string triplet = Brisant4::multiarchTriplet();
    ASSERT_FALSE(triplet.empty()) << "a Debian system has a multiarch C library";
    EXPECT_TRUE(fs::is_directory("/usr/lib/" + triplet)) << triplet;
    const std::vector<std::string> defaults{home + "/.lv2", "/usr/local/lib/lv2", "/usr/lib/lv2", "/usr/lib/" + triplet + "/lv2"};
    ::unsetenv("LV2_PATH");
    EXPECT_EQ(PluginChain::defaultLv2ScanDirs(), defaults);
    ::setenv("LV2_PATH", "/x/lv2::/y/lv2", 1);
    EXPECT_EQ(PluginChain::defaultLv2ScanDirs(), (std::vector<std::string>{"/x/lv2", "/y/lv2"}));
    ::unsetenv("LV2_PATH");

    // The combined list: VST3 defaults, the user's folders, then the LV2 defaults.
    panel = makePanel();
    EXPECT_EQ(panel->chain().predefinedLv2ScanDirs, defaults);
    panel->chain().addScanDir("/mine");
    panel->chain().removeScanDir(panel->chain().predefinedScanDirs.size() + 1);
    EXPECT_EQ(panel->chain().predefinedLv2ScanDirs, (std::vector<std::string>(defaults.begin() + 1, defaults.end())));
    EXPECT_EQ(panel->chain().userScanDirs, std::vector<std::string>{"/mine"});
    panel->chain().restoreDefaultScanDirs();
    EXPECT_EQ(panel->chain().predefinedLv2ScanDirs, defaults);

    // A config from before LV2 keeps the LV2 defaults; a stored list, even empty, is the user's.
    for (const auto& [stored, expected] : std::vector<std::pair<json, std::vector<std::string>>>{
             {json{{"vst3PreDefinedScanDirs", {"/v"}}}, defaults},
             {json{{"vst3PreDefinedScanDirs", {"/v"}}, {"lv2PreDefinedScanDirs", json::array()}}, {}},
             {json{{"lv2PreDefinedScanDirs", {"/l"}}}, {"/l"}}}) {
        SCOPED_TRACE(stored.dump());
        panel.reset();  // its last save would overwrite the stored section
        config().root["PluginPanel"] = stored;
        panel = makePanel();
        panel->restoreConfig();
        EXPECT_EQ(panel->chain().predefinedLv2ScanDirs, expected);
        panel->saveConfig();
        EXPECT_EQ(storedFile()["PluginPanel"]["lv2PreDefinedScanDirs"], json(expected));
    }
}

// Before a host has restored them, the slots are not the user's choice: what is stored for them
// stays (a save at this point used to write "slots": {}).
TEST_F(PluginPanelTest, SaveKeepsUnknownMembersAndTheStoredSlotsNoHostHasRestored)
{
    config().root["PluginPanel"] = {{"futureSetting", {1, 2}}, {"slots", {{"0", "stale"}}}};
    config().root["Audio"] = {{"keep", true}};
    panel = makePanel();
    panel->chain().addScanDir("/opt/vst3");
    panel->chain().blacklist = {"/bad.vst3"};
    panel->saveConfig();

    const json file = storedFile();
    const json& section = file["PluginPanel"];
    EXPECT_EQ(section["futureSetting"], json({1, 2}));
    EXPECT_EQ(section["slots"], json({{"0", "stale"}}));
    EXPECT_EQ(section["vst3PreDefinedScanDirs"], json(PluginChain::defaultScanDirs()));
    EXPECT_EQ(section["vst3UserDefinedScanDirs"], json({"/opt/vst3"}));
    EXPECT_EQ(section["blacklist"], json({"/bad.vst3"}));
    EXPECT_EQ(section["vst3KnownPlugins"], json::array());
    EXPECT_EQ(file["Audio"], json({{"keep", true}}));
    EXPECT_TRUE(log.contains("Saving Config of plugin panel."));
    EXPECT_TRUE(log.contains("Saving slot #0: kept as stored"));
    EXPECT_TRUE(log.contains("Saving slot #1: Empty"));
}

TEST_F(PluginPanelTest, EndpointIsThisUsersOnlyAndTheHostConnects)
{
    panel = makePanel();
    ASSERT_TRUE(panel->isListening());
    ASSERT_TRUE(panel->isHostRunning());
    const std::string path = panel->endpointAddress().substr(std::string("ipc://").size());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(runUntil([&] { return panel->isConnected(); }));
    EXPECT_FALSE(log.contains("Refused a connection")) << log.text();
}

// Two engines started within the same second draw the same number. The second must find another
// address without touching the first one's: nng's own test of an address in use (a connection
// hung up at once) leaves the listener there accepting no one, its host included.
TEST_F(PluginPanelTest, AnAddressAnotherEngineHoldsIsLeftAloneAndItsListenerKeepsAccepting)
{
    // The other engine holds the number the panel draws first. An engine of another test may
    // already hold the one a seed gives, so the seed is the first one whose socket file is not
    // there (a failed listen would itself cut that engine off: see the panel's own check).
    auto seed = static_cast<unsigned>(std::time(nullptr));
    std::string number;
    for (int tries = 0; tries < 100; ++tries, ++seed) {
        std::srand(seed);
        number = std::to_string(std::rand());
        if (!std::filesystem::exists("/tmp/t-recorder" + number + ".ipc"))
            break;
    }
    const std::string taken = "ipc:///tmp/t-recorder" + number + ".ipc";
    std::srand(seed);
    nng_socket other;
    ASSERT_EQ(nng_pair0_open(&other), 0);
    ASSERT_EQ(nng_listen(other, taken.c_str(), nullptr, 0), 0);
    nng_socket_set_ms(other, NNG_OPT_RECVTIMEO, 5000);

    panel = makePanel();
    ASSERT_TRUE(panel->isListening());
    EXPECT_NE(panel->endpointAddress(), taken);
    EXPECT_TRUE(log.contains(taken + " is in use by another engine, drawing another endpoint")) << log.text();
    EXPECT_TRUE(runUntil([&] { return panel->isConnected(); }));

    nng_socket dialer;
    ASSERT_EQ(nng_pair0_open(&dialer), 0);
    ASSERT_EQ(nng_dial(dialer, taken.c_str(), nullptr, 0), 0);
    char hello[] = "hello";
    ASSERT_EQ(nng_send(dialer, hello, sizeof hello, 0), 0);
    char received[16] = {};
    std::size_t size = sizeof received;
    EXPECT_EQ(nng_recv(other, received, &size, 0), 0) << "the other engine's listener accepts no one any more";
    EXPECT_STREQ(received, hello);
    nng_close(dialer);
    nng_close(other);
}

TEST_F(PluginPanelTest, RestoreLoadsOnlyStoredSlotsBelowTheSlotCount)
{
    const json gain = PluginChain::descriptionToJson(plugin("BrisantGain"));
    storeSlots({{"1", gain}, {"5", gain}});
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return slotHolds(1, "BrisantGain"); }));
    EXPECT_FALSE(panel->getSlot(0));
    EXPECT_TRUE(log.contains("TRYING TO LOAD: \"{\"1\":"));
    EXPECT_TRUE(log.contains("Loading plugin: BrisantGain"));
    EXPECT_EQ(log.text().find("Loading plugin: BrisantGain"), log.text().rfind("Loading plugin: BrisantGain"));
    // The finished load saved the panel.
    EXPECT_EQ(storedFile()["PluginPanel"]["slots"].size(), 1u);
}

TEST_F(PluginPanelTest, BrokenStoredSlotIsLoggedAndLaterSlotsAreNotRequested)
{
    json broken = PluginChain::descriptionToJson(plugin("BrisantGain"));
    broken["rawXmlStr"] = "";
    storeSlots({{"0", broken}, {"1", PluginChain::descriptionToJson(plugin("BrisantGain"))}});
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return log.contains("Failed to load config: Could not load plugin description"); }));
    ASSERT_TRUE(runUntil([&] { return panel->isConnected(); }));
    // Give a wrongly sent load time to show.
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_FALSE(panel->getSlot(0));
    EXPECT_FALSE(panel->getSlot(1));
}

TEST_F(PluginPanelTest, RestartGivesOneNewHostThatGetsItsSlotsBack)
{
    storeSlots({{"0", PluginChain::descriptionToJson(plugin("BrisantGain"))}});
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return slotHolds(0, "BrisantGain"); }));
    const auto before = hostChildren();
    ASSERT_EQ(before.size(), 1u);

    panel->restartHost(true);
    ASSERT_TRUE(runUntil([&] {
        const auto now = hostChildren();
        return now.size() == 1 && now != before && panel->isConnected() && slotHolds(0, "BrisantGain");
    }));
    EXPECT_TRUE(panel->isHostRunning());
    // Nothing further starts.
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(hostChildren().size(), 1u);
}

// A kill with blocks in flight both ways can leave nng's socket with a pipe that never goes (the
// panel then retires that socket); each round must still give a host that gets its slot back and
// an answer to every block, and the panel's destruction must not wait on nng.
TEST_F(PluginPanelTest, SurvivesTwentyHostKillsWithBlocksInFlight)
{
    storeSlots({{"0", PluginChain::descriptionToJson(plugin("BrisantGain"))}});
    panel = makePanel();
    const std::vector<float> block(2 * 4096, 0.25f);
    long afterFirstKill = 0;
    constexpr int rounds = 20;
    int survived = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(runUntil([&] { return slotHolds(0, "BrisantGain") && hostChildren().size() == 1; }))
            << hostChildren().size() << " hosts, running " << panel->isHostRunning() << ", connected "
            << panel->isConnected() << "\n" << log.text().substr(log.text().size() > 3000 ? log.text().size() - 3000 : 0);
        const int pid = *hostChildren().begin();
        for (int i = 0; i < 8; ++i) {
            panel->processAudio(0, 4096, 2, true, block.data());
            uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // The host is reaped (no zombie), the slots read empty, and nothing restarts by itself.
        ASSERT_TRUE(runUntil([&] {
            return !panel->isHostRunning() && !panel->isConnected() && !panel->getSlot(0) &&
                   !fs::exists("/proc/" + std::to_string(pid));
        })) << "running " << panel->isHostRunning() << ", connected " << panel->isConnected() << ", slot "
            << panel->getSlot(0).has_value() << ", pid left " << fs::exists("/proc/" + std::to_string(pid)) << "\n"
            << log.text().substr(log.text().size() > 3000 ? log.text().size() - 3000 : 0);
        EXPECT_TRUE(hostChildren().empty());
        // Each block got its answer: processed, or 0 frames for those the host took with it.
        EXPECT_EQ(client.blocks.size(), 8u * static_cast<std::size_t>(round + 1));
        ++survived;
        if (round == 0)
            afterFirstKill = residentKiB();
        panel->restartHost(true);
    }
    ASSERT_TRUE(runUntil([&] { return slotHolds(0, "BrisantGain"); }));
    const long afterLastKill = residentKiB();
    std::printf("survived %d/%d host kills; resident memory after the first kill %ld KiB, after the last %ld KiB; "
                "sockets nng has not closed: %zu\n",
                survived, rounds, afterFirstKill, afterLastKill, panel->socketsStillClosing());
    // A restart while no host runs starts one, ends it, and starts the one that stays.
    EXPECT_EQ(occurrences(log.text(), "Starting subprocess: "), static_cast<std::size_t>(1 + 2 * rounds));
    EXPECT_LT(afterLastKill - afterFirstKill, 64 * 1024);
}

// Slots a lost host emptied are not the user's choice: saving keeps what is stored for them until
// the user unloads or replaces the plugin. Blocks for an empty or unknown slot leave a debug line.
TEST_F(PluginPanelTest, AHostLossKeepsTheStoredChainUntilTheUserChangesIt)
{
    const json gain = PluginChain::descriptionToJson(plugin("BrisantGain"));
    storeSlots({{"0", gain}, {"1", gain}});
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return slotHolds(0, "BrisantGain") && slotHolds(1, "BrisantGain"); }));
    const std::vector<float> block(64, 0.5f);
    panel->processAudio(5, 32, 2, true, block.data());

    ASSERT_TRUE(runUntil([&] { return !client.statuses.empty() && json::parse(client.statuses.back()).size() == 2; }));

    ASSERT_EQ(::kill(*hostChildren().begin(), SIGKILL), 0);
    ASSERT_TRUE(runUntil([&] { return !panel->isHostRunning() && !panel->getSlot(0) && !panel->getSlot(1); }));
    // The front-end learns that no slot is occupied.
    ASSERT_TRUE(runUntil([&] { return client.statuses.back() == "{}"; }));
    panel->processAudio(0, 32, 2, true, block.data());
    panel->saveConfig();
    EXPECT_EQ(storedFile()["PluginPanel"]["slots"], json({{"0", gain}, {"1", gain}}));
    EXPECT_TRUE(log.contains("Dropped a block for slot 5: there is no such slot"));
    EXPECT_TRUE(log.contains("Dropped a block for slot 0: the slot is empty"));

    panel->restartHost(true);
    ASSERT_TRUE(runUntil([&] { return slotHolds(0, "BrisantGain") && slotHolds(1, "BrisantGain"); }));
    panel->unloadSlot(1);
    ASSERT_TRUE(runUntil([&] { return !panel->getSlot(1) && panel->slotState(1) == PluginChain::idle; }));
    EXPECT_EQ(storedFile()["PluginPanel"]["slots"].size(), 1u);
    EXPECT_TRUE(storedFile()["PluginPanel"]["slots"].contains("0"));
}

// The gain plugin halves its input; what comes back is per channel, whichever layout went out.
// A block the host cannot take is answered at once with no frames.
// Every block is answered in the order the blocks came: those answered with 0 frames at once
// (no samples, too many channels) wait behind the blocks the host has.
TEST_F(PluginPanelTest, ProcessedBlocksComeBackPerChannelFromEitherLayoutAndInOrder)
{
    storeSlots({{"0", PluginChain::descriptionToJson(plugin("BrisantGain"))}});
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return slotHolds(0, "BrisantGain"); }));
    constexpr int frames = 300;
    std::vector<float> interleaved(2 * frames);
    std::vector<float> planar(2 * frames);
    for (int s = 0; s < frames; ++s) {
        interleaved[2 * s] = planar[s] = static_cast<float>(s) / frames;
        interleaved[2 * s + 1] = planar[frames + s] = -1.0f - static_cast<float>(s) / frames;
    }
    const std::vector<float> tooMany(2 * (Brisant4::MessageReader::maxChannels + 1), 0.0f);
    panel->processAudio(0, frames, 2, true, interleaved.data());
    panel->processAudio(0, frames, 0, true, nullptr);
    panel->processAudio(0, frames, 2, false, planar.data());
    panel->processAudio(0, 2, Brisant4::MessageReader::maxChannels + 1, true, tooMany.data());
    panel->processAudio(0, 0, 2, true, nullptr);
    ASSERT_TRUE(runUntil([&] { return client.blocks.size() == 5; }));

    for (std::size_t b = 0; b < client.blocks.size(); ++b) {
        SCOPED_TRACE(b);
        const auto& block = client.blocks[b];
        EXPECT_EQ(block.slot, 0);
        if (b % 2 == 1 || b == 4) {
            EXPECT_EQ(block.frames, 0u);
            EXPECT_TRUE(block.channels.empty());
            continue;
        }
        ASSERT_EQ(block.frames, static_cast<std::size_t>(frames));
        ASSERT_EQ(block.channels.size(), 2u);
        for (int s = 0; s < frames; ++s) {
            ASSERT_FLOAT_EQ(block.channels[0][s], 0.5f * planar[s]) << s;
            ASSERT_FLOAT_EQ(block.channels[1][s], 0.5f * planar[frames + s]) << s;
        }
    }
}

TEST_F(PluginPanelTest, RestartWithoutRestartEndsTheHostForGood)
{
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return panel->isConnected(); }));
    panel->restartHost(false);
    ASSERT_TRUE(runUntil([&] { return !panel->isHostRunning() && !panel->isConnected() && hostChildren().empty(); }));
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(hostChildren().empty());
    // A second request with nothing running signals nobody.
    panel->restartHost(false);
    EXPECT_FALSE(panel->isHostRunning());

    panel->restartHost(true);
    EXPECT_TRUE(runUntil([&] { return panel->isConnected() && hostChildren().size() == 1; }));
}

TEST_F(PluginPanelTest, MessagesQueuedBeforeTheHostConnectsGoInOrder)
{
    panel = makePanel();
    ASSERT_FALSE(panel->isConnected());
    panel->loadPlugin(0, plugin("BrisantGain"));
    panel->loadPlugin(1, plugin("BrisantDelay"));
    panel->unloadSlot(0);
    // Out of order, slot 0 would end up loaded.
    ASSERT_TRUE(runUntil([&] { return slotHolds(1, "BrisantDelay") && panel->slotState(0) == PluginChain::idle; }));
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_FALSE(panel->getSlot(0));
}

TEST_F(PluginPanelTest, DefaultStateIsStoredUnderThePluginIdentifierAndCleared)
{
    const auto gain = plugin("BrisantGain");
    storeSlots({{"1", PluginChain::descriptionToJson(gain)}});
    panel = makePanel();
    ASSERT_TRUE(runUntil([&] { return slotHolds(1, "BrisantGain"); }));

    panel->saveDefaultState(1);
    const std::string id = gain.createIdentifierString().toStdString();
    ASSERT_TRUE(runUntil([&] { return config().getPluginState(id).has_value(); }));
    EXPECT_FALSE(config().getPluginState(id)->empty());
    EXPECT_EQ(storedFile()["pluginState"][id], *config().getPluginState(id));

    // An empty slot stores nothing and clearing it changes nothing.
    panel->saveDefaultState(0);
    panel->clearDefaultState(0);
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(storedFile()["pluginState"].size(), 1u);

    panel->clearDefaultState(1);
    EXPECT_EQ(storedFile()["pluginState"], json::object());
}

TEST_F(PluginPanelTest, ScanFillsTheKnownPluginsAndCancelTakesTheHostsAnswer)
{
    const fs::path folder = directory / "vst3";
    fs::create_directories(folder);
    for (const char* bundle : {"BrisantGain.vst3", "BrisantDelay.vst3"})
        fs::copy(fs::path(TEST_PLUGIN_DIR) / bundle, folder / bundle, fs::copy_options::recursive);
    panel = makePanel();
    panel->chain().predefinedScanDirs = {folder.string()};
    panel->chain().predefinedLv2ScanDirs.clear();  // the system's LV2 plugins stay out of this list
    panel->chain().blacklist = {"/old.vst3"};
    panel->startScan();
    EXPECT_TRUE(panel->chain().scanning);
    EXPECT_TRUE(panel->chain().blacklist.empty());
    ASSERT_TRUE(runUntil([&] { return !panel->chain().scanning; }, std::chrono::seconds(120)));

    std::set<std::string> names;
    for (const auto& description : panel->chain().knownPlugins)
        names.insert(description.name.toStdString());
    EXPECT_EQ(names, (std::set<std::string>{"BrisantDelay", "BrisantGain"}));
    EXPECT_TRUE(log.contains("Got vst3Descs"));
    const json stored = storedFile()["PluginPanel"]["vst3KnownPlugins"];
    EXPECT_EQ(stored.size(), panel->chain().knownPlugins.size());

    // Cancel clears the flag at once; the host still answers, and its answer is the list.
    panel->startScan();
    EXPECT_TRUE(panel->chain().knownPlugins.empty());
    panel->cancelScan();
    EXPECT_FALSE(panel->chain().scanning);
    ASSERT_TRUE(runUntil([&] { return occurrences(log.text(), "Got vst3Descs") >= 2; }, std::chrono::seconds(120)));
    EXPECT_EQ(storedFile()["PluginPanel"]["vst3KnownPlugins"].size(), panel->chain().knownPlugins.size());
}

}  // namespace
}  // namespace brisant
