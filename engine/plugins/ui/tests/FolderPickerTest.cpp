// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/FolderPicker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brisant {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in "zenity" script first on PATH, with its own HOME and a display name.
class FolderPickerTest : public ::testing::Test {
protected:
    // Runs the folder picker against a shell script that plays zenity, on a real libuv loop, and
    // checks which folder, if any, reaches the callback. A typical test writes a script, opens the
    // picker through openPicker and runs the loop until nothing in it is active; results gather in
    // chosen, and the script leaves its arguments in a file under dir. SetUp must save the
    // environment before changing it, because TearDown restores it from that copy before it
    // deletes the temporary folder.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "folder-picker-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "home");
        for (const char* name : {"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, distinct from an empty one, so that TearDown
            // can unset it again.
            savedEnvironment.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // /usr/bin and /bin stay reachable because the script calls tools such as basename and
        // sleep.
        setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("DISPLAY", ":97", 1);
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_EQ(uv_loop_init(&loop), 0);
    }

    void TearDown() override
    {
        // The order matters: the picker goes first, the run then lets pending close callbacks
        // happen, and only after that can uv_loop_close return 0 instead of UV_EBUSY.
        picker.reset();
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop), 0) << "a handle of the picker stayed open";
        for (const auto& [name, value] : savedEnvironment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        fs::remove_all(dir);
    }

    // The stand-in records its name and arguments, one per line, then runs body.
    void writeZenity(const std::string& body)
    {
        const fs::path script = dir / "bin" / "zenity";
        // The redirection truncates the argument file at each start, and the cd makes relative
        // names in a body, such as go and started, land in dir.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "{ printf '%s\\n' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                              << (dir / "args").string() << "'\n"
                              << "cd '" << dir.string() << "'\n"
                              << body << "\n";
        chmod(script.c_str(), 0755);
    }

    std::vector<std::string> recordedArguments() const
    {
        // If the script did not run, the file is missing and the result is empty, which the test
        // without a display relies on.
        std::ifstream file(dir / "args");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

public:
    bool openPicker()
    {
        picker = std::make_unique<FolderPicker>(&loop);
        return picker->open([this](const std::string& folder) { chosen.push_back(folder); });
    }

    // Public because a timer callback reaches dir and picker through a FolderPickerTest pointer,
    // which protected access from the derived test class would not allow.
    fs::path dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
    uv_loop_t loop{};
    std::unique_ptr<FolderPicker> picker;
    std::vector<std::string> chosen;
};

TEST_F(FolderPickerTest, ChoosesTheFolderZenityPrintsAndStartsInHome)
{
    writeZenity("printf '%s\\n' '/srv/声音 插件/VST3'");
    ASSERT_TRUE(openPicker());
    EXPECT_TRUE(picker->isOpen());
    uv_run(&loop, UV_RUN_DEFAULT);

    EXPECT_EQ(chosen, std::vector<std::string>{"/srv/声音 插件/VST3"});
    EXPECT_FALSE(picker->isOpen());
    const std::vector<std::string> expected{"zenity", "--file-selection", "--directory",
                                            "--filename=" + (dir / "home").string() + "/"};
    EXPECT_EQ(recordedArguments(), expected);
}

TEST_F(FolderPickerTest, ArgumentsAreAVectorNotAShellLine)
{
    EXPECT_EQ(FolderPicker::arguments("/home/a b;$(rm -rf x)/"),
              (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--filename=/home/a b;$(rm -rf x)/"}));
    EXPECT_EQ(FolderPicker::arguments(""), (std::vector<std::string>{"zenity", "--file-selection", "--directory"}));
}

TEST_F(FolderPickerTest, EndingsThatChooseNothing)
{
    // A folder counts only when it was printed and the process also ended with status 0; each
    // ending here breaks at least one of the two.
    const std::pair<const char*, const char*> endings[] = {
        {"cancel", "exit 1"},
        {"closed after printing", "echo /srv/plugins; exit 1"},
        {"confirmed without a folder", "exit 0"},
        {"killed", "echo /srv/plugins; kill -9 $$"},
        {"no display after all", "echo 'cannot open display' >&2; exit 1"},
    };
    for (const auto& [name, body] : endings) {
        SCOPED_TRACE(name);
        writeZenity(body);
        ASSERT_TRUE(openPicker());
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_TRUE(chosen.empty());
        EXPECT_FALSE(picker->isOpen());
    }
}

TEST_F(FolderPickerTest, OpensNothingWithoutZenityOrDisplay)
{
    // No zenity anywhere on PATH.
    setenv("PATH", (dir / "bin").c_str(), 1);
    EXPECT_FALSE(openPicker());
    EXPECT_FALSE(picker->isOpen());
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_TRUE(chosen.empty());

    writeZenity("echo /srv/plugins");
    // SetUp already removed WAYLAND_DISPLAY, so now neither display variable is set.
    unsetenv("DISPLAY");
    EXPECT_FALSE(openPicker());
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_TRUE(chosen.empty());
    EXPECT_TRUE(recordedArguments().empty()) << "zenity started without a display";
}

TEST_F(FolderPickerTest, LoopRunsWhileTheDialogIsOpenAndASecondOpenIsRefused)
{
    // The dialog answers only once the loop has run a timer that writes the file "go"; a picker
    // that blocked the loop would make it give up after ten seconds and choose nothing.
    writeZenity("i=0; while [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                "[ -e go ] || exit 1\necho /srv/after-go");
    ASSERT_TRUE(openPicker());
    // If the second callback ran, its prefix would show up in chosen and fail the comparison
    // below.
    EXPECT_FALSE(picker->open([this](const std::string& folder) { chosen.push_back("second " + folder); }));

    uv_timer_t timer;
    uv_timer_init(&loop, &timer);
    timer.data = &dir;
    uv_timer_start(
        &timer,
        [](uv_timer_t* handle) {
            std::ofstream(*static_cast<fs::path*>(handle->data) / "go") << "\n";
            // The timer lives on the test's stack, so it has to be closed within this run; left
            // open it would also make uv_loop_close fail in TearDown.
            uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
        },
        50, 0);
    uv_run(&loop, UV_RUN_DEFAULT);

    EXPECT_EQ(chosen, std::vector<std::string>{"/srv/after-go"});
}

TEST_F(FolderPickerTest, DestroyingThePickerEndsTheDialogWithoutAChoice)
{
    // exec turns the shell itself into sleep, so ending the process the picker started leaves no
    // child of the script behind.
    writeZenity("echo started > started; exec sleep 30");
    ASSERT_TRUE(openPicker());
    uv_timer_t timer;
    uv_timer_init(&loop, &timer);
    timer.data = this;
    uv_timer_start(
        &timer,
        [](uv_timer_t* handle) {
            auto* test = static_cast<FolderPickerTest*>(handle->data);
            // Retried every 20 ms until the script has really started, so the picker is destroyed
            // while a dialog is running.
            if (!fs::exists(test->dir / "started"))
                return;
            test->picker.reset();
            uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
        },
        20, 20);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_TRUE(chosen.empty());
}

}  // namespace
}  // namespace brisant
