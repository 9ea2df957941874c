// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/ConfigService.h"

#include "core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <uv.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace brisant {
namespace {

namespace fs = std::filesystem;

// Runs the configuration service against real files: loading and migrating a document, refusing
// what cannot be used, storing sections and plugin states, and writing the result back. The
// fixture points one service at config.json in a private temporary directory; tests with several
// cases build further services on that path, so they clear what an earlier case left there.
// Results are checked from up to three sides: the root in memory, the bytes on disk and the
// captured log. The clean flag ties them together: a service destroyed while it is false writes
// its root, so tests set it by hand to force or prevent that write.
class ConfigServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name in the directory name keep test processes that run side
        // by side out of each other's files.
        dir = fs::temp_directory_path() /
              ("brisant-config-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an aborted run that had the same process id would otherwise hand its
        // files to this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
        config.runtimeDir = dir.string();
        config.path = (dir / "config.json").string();
    }
    void TearDown() override
    {
        // The fixture's service is destroyed after TearDown, when its directory is gone; marked
        // clean, it does not try to write there.
        config.clean = true;
        fs::remove_all(dir);
    }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller goes on to load it.
    void writeFile(const std::string& text) const { std::ofstream(config.path, std::ios::binary) << text; }
    std::string readFile() const { return readFile(config.path); }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        // A missing file and an empty one both give an empty string, so tests that must tell them
        // apart ask the file system.
        content << in.rdbuf();
        return content.str();
    }

    fs::path dir;
    // Declared before config and so destroyed after it, which keeps the capture alive while the
    // service's destructor runs.
    testing::LogCapture log;
    ConfigService config;
};

TEST_F(ConfigServiceTest, MigratesAnOlderLayoutInMemoryOnly)
{
    const std::string old = R"({"version": 3, "Audio": {"a": 1}, "PluginPanel": {"b": 2}, "Vst3PluginPanel": {}, "slots": []})";
    writeFile(old);
    EXPECT_TRUE(config.load());
    EXPECT_EQ(config.root, nlohmann::json::parse(R"({"Audio": {"a": 1}, "PluginPanel": {"b": 2}, "version": 4})"));
    // Migration alone does not make the document dirty, so the destructor leaves the version 3
    // file byte for byte as it was.
    EXPECT_TRUE(config.clean);
    EXPECT_TRUE(log.contains("W|Config version not found, updating config."));
    EXPECT_EQ(readFile(), old);
}

TEST_F(ConfigServiceTest, DecidesWhetherAVersionIsCurrent)
{
    struct Case {
        const char* text;
        bool current;
    };
    // The number 4 is current as an integer, as 4.0 and behind a UTF-8 byte order mark. The string
    // "4", the higher 5 and a missing version are not, and a null document is treated like an
    // empty object.
    const Case cases[] = {
        {R"({"version": 4})", true},
        {R"({"version": 4.0})", true},
        {"\xEF\xBB\xBF{\"version\": 4}", true},
        {R"({"version": "4"})", false},
        {R"({"version": 5})", false},
        {R"({"Vst3PluginPanel": 1})", false},
        {"{}", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        // A capture for each case, so that a warning logged by an earlier case cannot decide this
        // one.
        testing::LogCapture capture;
        ConfigService fresh;
        fresh.path = config.path;
        writeFile(c.text);
        // True means that the text gave a usable document, not that its version was current: the
        // outdated cases return it too.
        EXPECT_TRUE(fresh.load()) << c.text;
        EXPECT_EQ(!capture.contains("Config version not found"), c.current) << c.text;
        EXPECT_EQ(fresh.root["version"], 4) << c.text;
        EXPECT_FALSE(fresh.root.contains("Vst3PluginPanel")) << c.text;
    }
}

TEST_F(ConfigServiceTest, KeepsANullRootWhenTheFileCannotBeUsed)
{
    struct Case {
        const char* text;
        const char* warning;
    };
    const Case cases[] = {
        {"", "W|Fail to parse config from "},
        {"{\"version\": 4,", "W|Fail to parse config from "},
        {"// comment\n{}", "W|Fail to parse config from "},
        {"\x01\x02\xff", "W|Fail to parse config from "},
        // A number no double holds is as unreadable as a syntax error; the file must be kept.
        {"{\"version\": 4, \"Audio\": {\"sampleRate\": 3e308}}", "W|Fail to parse config from "},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        ConfigService fresh;
        fresh.path = config.path;
        writeFile(c.text);
        EXPECT_FALSE(fresh.load()) << c.text;
        EXPECT_TRUE(fresh.root.is_null()) << c.text;
        // The reason begins with the prefix that nlohmann::json puts before its own exception
        // texts, so the parser's message must reach the log.
        EXPECT_TRUE(capture.contains(c.warning + config.path + ", reason: [json.exception.")) << capture.text();
        // A damaged file is put aside before anyone stores over it; an empty one holds nothing.
        if (*c.text != 0)
            EXPECT_EQ(readFile(config.path + ".bad"), c.text);
        // Without this, a copy left by one case could stand in for the one the next case has to
        // make.
        fs::remove(config.path + ".bad");
    }

    // 200 nested arrays go past the limit of 100 levels. The accepted text below has 99: the outer
    // object and 98 arrays.
    writeFile(std::string(200, '[') + std::string(200, ']'));
    EXPECT_FALSE(config.load());
    EXPECT_TRUE(config.root.is_null());
    EXPECT_TRUE(log.contains("reason: nesting deeper than 100 levels")) << log.text();
    writeFile(R"({"version": 4, "deep": )" + std::string(98, '[') + std::string(98, ']') + "}");
    EXPECT_TRUE(config.load());

    fs::remove(config.path);
    // The load above succeeded and filled root; it is emptied so that the check for null starts
    // from the state of a new service.
    config.root = nullptr;
    EXPECT_FALSE(config.load());
    EXPECT_TRUE(config.root.is_null());
    EXPECT_TRUE(log.contains("W|Can not read from specified config path: " + config.path + "\n"));
}

// What another process may leave at the path is neither waited on nor read whole, and never
// written over: the document starts empty and its writes go beside the file.
TEST_F(ConfigServiceTest, AFileThatIsNotReadIsRefusedAtOnceAndNeverWrittenOver)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "(it is a FIFO, not a regular file)"},
        {"symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "(it is a character device, not a regular file)"},
        {"directory", [](const fs::path& p) { fs::create_directories(p / "keep"); }, "(it is a directory, not a regular file)"},
        {"larger than the limit", [](const fs::path& p) {
             // Two bytes are written and the file is then stretched to one byte past the limit,
             // 16777217 against 16777216, so the smallest refused size is tested.
             std::ofstream(p, std::ios::binary) << "{}";
             fs::resize_file(p, ConfigService::maxFileBytes + 1);
         }, "(it holds 16777217 bytes, more than the 16777216 read at most)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever the previous case made, a directory with its content included; of a
        // symlink only the link goes, not /dev/zero.
        fs::remove_all(config.path);
        // The file beside must come from this case, as each case stores the same value.
        fs::remove(config.path + ".new");
        c.make(config.path);
        // symlink_status does not follow links, so for the /dev/zero case the comparison below
        // shows that the link itself is still there.
        const auto before = fs::symlink_status(config.path).type();
        testing::LogCapture capture;
        {
            // The inner scope destroys the service before the checks, so a change still unsaved is
            // written by then.
            ConfigService refused;
            refused.path = config.path;
            EXPECT_FALSE(refused.load());
            EXPECT_TRUE(refused.root.is_null());
            refused.setSection("Audio", {{"k", 1}});
        }
        EXPECT_TRUE(capture.contains("W|Can not read from specified config path: " + config.path + " " + c.reason +
                                     "; running on defaults: the file is left as it is, and this run's settings go to " +
                                     config.path + ".new\n"))
            << capture.text();
        EXPECT_EQ(fs::symlink_status(config.path).type(), before);
        EXPECT_EQ(nlohmann::json::parse(readFile(config.path + ".new"))["Audio"]["k"], 1);
        // Unlike a damaged file, a refused one is not put aside.
        EXPECT_FALSE(fs::exists(config.path + ".bad"));
    }
    EXPECT_TRUE(fs::is_directory(fs::path(config.path) / "keep") || fs::is_regular_file(config.path));
}

TEST_F(ConfigServiceTest, ANonObjectTopLevelThrowsAndLeavesRootUsable)
{
    // Valid JSON that is not an object throws instead of returning false, yet the text is still
    // kept under .bad.
    for (const char* text : {"[1, 2]", "\"text\"", "42", "true"}) {
        ConfigService fresh;
        fresh.path = config.path;
        writeFile(text);
        EXPECT_THROW(fresh.load(), nlohmann::json::type_error) << text;
        EXPECT_TRUE(fresh.root.is_null()) << text;
        EXPECT_EQ(readFile(config.path + ".bad"), text);
        // A null json value turns into an object at the first access by key, so the service can be
        // used after the exception. Assigning to root directly leaves clean true, and nothing is
        // written at the end of the pass.
        fresh.root["Audio"] = {{"x", 1}};
        EXPECT_EQ(fresh.getSection("Audio")["x"], 1);
    }
}

TEST_F(ConfigServiceTest, GetSectionCopiesAMemberOrGivesNull)
{
    EXPECT_TRUE(config.getSection("Audio").is_null());
    // Asking for a section must not create it, as operator[] on a null root would.
    EXPECT_TRUE(config.root.is_null());
    config.root = {{"Audio", {{"rate", 44100}}}, {"version", 4}};
    auto section = config.getSection("Audio");
    section["rate"] = 1;
    EXPECT_EQ(config.root["Audio"]["rate"], 44100);
    EXPECT_TRUE(config.getSection("PluginPanel").is_null());
    config.root = nlohmann::json::array({1});
    EXPECT_TRUE(config.getSection("Audio").is_null());
}

TEST_F(ConfigServiceTest, WritesSortedPrettyRawUtf8WithoutTrailingNewline)
{
    // The keys come in the order version, pluginState, Audio and are written as Audio,
    // pluginState, version: sorting goes by byte value, which puts capitals first.
    config.root = nlohmann::json::parse(R"({"version": 4, "pluginState": {"p": "s"}, "Audio": {"name": "麦克风", "list": [1, 2]}})");
    config.clean = false;
    EXPECT_TRUE(config.write());
    EXPECT_TRUE(config.clean);
    EXPECT_EQ(readFile(),
              "{\n"
              "  \"Audio\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      2\n"
              "    ],\n"
              "    \"name\": \"麦克风\"\n"
              "  },\n"
              "  \"pluginState\": {\n"
              "    \"p\": \"s\"\n"
              "  },\n"
              "  \"version\": 4\n"
              "}");
    EXPECT_TRUE(log.contains("I|Config written out, at " + config.path + "\n"));
    EXPECT_FALSE(fs::exists(config.path + ".tmp"));
}

TEST_F(ConfigServiceTest, AFailedWriteKeepsTheOldFileAndStaysDirty)
{
    const std::string old = R"({"version": 4})";
    writeFile(old);
    config.root = {{"Audio", std::string(100000, 'x')}};
    config.clean = false;

    // A disk that fills up in the middle of the write.
    std::signal(SIGXFSZ, SIG_IGN);
    // Passing the file size limit raises SIGXFSZ, which ends the process by default; with the
    // signal ignored, the write fails with an error instead.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The document is over 100000 bytes, so it breaks off at 4096. Only the soft limit is lowered,
    // because an unprivileged process can raise that again up to the hard one.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool written = config.write();
    // Restored before the first check, since the limit holds for every file the process writes,
    // including test output sent to a file.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(written);
    EXPECT_FALSE(config.clean);
    EXPECT_EQ(readFile(), old);
    EXPECT_FALSE(fs::exists(config.path + ".tmp"));
    EXPECT_TRUE(log.contains("W|Can not write current config to the disk.\n"));

    // The next write, with room again, succeeds.
    EXPECT_TRUE(config.write());
    EXPECT_EQ(nlohmann::json::parse(readFile()), config.root);
}

TEST_F(ConfigServiceTest, WriteFailsWhereNoFileCanBePlaced)
{
    struct Case {
        const char* name;
        std::function<void(ConfigService&)> prepare;
    };
    const Case cases[] = {
        {"config.json is a directory", [&](ConfigService& c) { fs::create_directories(fs::path(c.path) / "keep"); }},
        {"directory missing", [&](ConfigService& c) { c.path = (dir / "missing" / "config.json").string(); }},
        {"no runtime directory", [](ConfigService& c) { c.path.clear(); }},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        ConfigService target;
        target.path = config.path;
        // Runs after path is set, because the cases build on that path or replace it.
        c.prepare(target);
        target.root = {{"version", 4}};
        target.clean = false;
        EXPECT_FALSE(target.write()) << c.name;
        EXPECT_FALSE(target.clean) << c.name;
        EXPECT_TRUE(capture.contains("W|Can not write current config to the disk.")) << c.name;
        // The failed write left the service dirty, and its destructor would try once more.
        target.clean = true;
    }
    EXPECT_TRUE(fs::is_directory(fs::path(config.path) / "keep"));
}

TEST_F(ConfigServiceTest, DestructionWritesUnsavedChanges)
{
    {
        ConfigService dirty;
        dirty.path = config.path;
        dirty.root = {{"version", 4}, {"Audio", {{"k", "v"}}}};
        dirty.clean = false;
    }
    EXPECT_EQ(nlohmann::json::parse(readFile())["Audio"]["k"], "v");
    {
        // A new service starts clean and a direct change to root does not alter that, so its
        // destructor leaves the first service's document in place.
        ConfigService unchanged;
        unchanged.path = config.path;
        unchanged.root = {{"other", 1}};
    }
    EXPECT_FALSE(nlohmann::json::parse(readFile()).contains("other"));
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t countLines(const std::string& text, const std::string& line)
{
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// On a loop, a burst of stored sections is one write, which happens off the loop thread after
// the gathering time; the loop thread never touches the file.
TEST_F(ConfigServiceTest, OnALoopABurstOfSectionsIsOneWriteOffTheLoopThread)
{
    const std::string written = "I|Config written out, at " + config.path + "\n";
    // A known content to wait on: the loop below takes any other text as the sign that the write
    // has happened.
    writeFile("{}");
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    {
        ConfigService gathered(loop);
        gathered.path = config.path;
        // Even numbers go to Audio and odd ones to PluginPanel, so the last values stored are 18
        // and 19.
        for (int i = 0; i < 20; ++i)
            gathered.setSection(i % 2 == 0 ? "Audio" : "PluginPanel", {{"change", i}});
        EXPECT_EQ(readFile(), "{}") << "nothing is written on the caller's thread";
        EXPECT_FALSE(gathered.clean);

        // The file is replaced whole (a rename), so it is read as either document.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The loop is polled without blocking, so a write that never comes ends in failed checks
        // after ten seconds and not in a hang.
        while (readFile() == "{}" && std::chrono::steady_clock::now() < deadline) {
            uv_run(&loop, UV_RUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(gathered.clean);
        const auto stored = nlohmann::json::parse(readFile());
        EXPECT_EQ(stored["Audio"]["change"], 18);
        EXPECT_EQ(stored["PluginPanel"]["change"], 19);

        // A change right before the end is written by the destructor, after anything in flight.
        gathered.setSection("Audio", {{"change", 20}});
        gathered.write();
        gathered.setSection("Audio", {{"change", 21}});
    }
    // The burst's write, then the explicit one and the destructor's: the writer may find both of
    // those waiting and write only the newer. Whatever it did, the last change is the one stored.
    EXPECT_EQ(nlohmann::json::parse(readFile())["Audio"]["change"], 21);
    EXPECT_GE(countLines(log.text(), written), 2u);
    EXPECT_LE(countLines(log.text(), written), 3u);
    // Lets libuv run the close callbacks still due; uv_loop_close returns UV_EBUSY while a handle
    // is open.
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST_F(ConfigServiceTest, StoresAndClearsPluginStates)
{
    EXPECT_EQ(config.getPluginState("plug"), std::nullopt);
    EXPECT_TRUE(log.contains("I|Read no vst preset"));

    EXPECT_TRUE(config.setPluginState("plug", "state-1"));
    EXPECT_FALSE(config.clean);
    EXPECT_EQ(config.getPluginState("plug"), "state-1");

    // Storing made the service dirty; the flag is reset so that the check below shows whether
    // clearing an unknown name sets it.
    config.clean = true;
    ::testing::internal::CaptureStderr();
    config.clearPluginState("other");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(config.clean);

    config.setPluginState("kept", "k");
    config.clean = true;
    ::testing::internal::CaptureStderr();
    config.clearPluginState("plug");
    // Clearing a stored state prints the states that remain to stderr and marks the service dirty;
    // clearing an unknown one did neither.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "{\n  \"kept\": \"k\"\n}\n");
    EXPECT_FALSE(config.clean);
    EXPECT_EQ(config.getPluginState("plug"), std::nullopt);
}

TEST_F(ConfigServiceTest, ClearingOnANullRootCreatesAnEmptyStateObject)
{
    config.clearPluginState("plug");
    EXPECT_EQ(config.root, nlohmann::json::parse(R"({"pluginState": {}})"));
    // The empty object is added in memory, but as no state was removed there is nothing to save.
    EXPECT_TRUE(config.clean);
}

TEST_F(ConfigServiceTest, HandEditedStatesOfTheWrongTypeReadAsMissing)
{
    config.root = nlohmann::json::parse(R"({"pluginState": {"plug": 7}})");
    EXPECT_EQ(config.getPluginState("plug"), std::nullopt);
    // Here the container itself has the wrong type: reading finds no state, and storing one
    // replaces the string with an object.
    config.root = nlohmann::json::parse(R"({"pluginState": "broken"})");
    EXPECT_EQ(config.getPluginState("plug"), std::nullopt);
    EXPECT_TRUE(config.setPluginState("plug", "s"));
    EXPECT_EQ(config.getPluginState("plug"), "s");
}

TEST_F(ConfigServiceTest, PluginStatesNeedARuntimeDirectory)
{
    ConfigService bare;
    EXPECT_EQ(bare.getPluginState("plug"), std::nullopt);
    EXPECT_FALSE(bare.setPluginState("plug", "s"));
    bare.clearPluginState("plug");
    EXPECT_TRUE(bare.root.is_null());
    EXPECT_TRUE(bare.clean);
    const std::string line = "W|ConfigService is not initialized with a valid path.\n";
    // Each of the three calls logs the line once, and none of them touches root or clean.
    EXPECT_EQ(log.text(), line + line + line);
}

}  // namespace
}  // namespace brisant
