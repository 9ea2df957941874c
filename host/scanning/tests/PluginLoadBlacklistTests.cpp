// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/PluginLoadBlacklist.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace Brisant4;
using namespace std::chrono_literals;

namespace
{
// Checks that a plugin is blacklisted when its host crashes or hangs in a step, and not when the
// host is ended from outside. Hosts that must die run in forked children; the parent then opens a
// new PluginLoadBlacklist on the same folder, so what passes between them goes through that
// folder's files. The default file time is fixed, so two descriptions made from one URI count as
// the same plugin, while another time stands for an updated one.
juce::PluginDescription plugin (const juce::String& uri, juce::int64 fileTime = 1700000000000)
{
    juce::PluginDescription description;
    description.name = "Test " + uri.fromLastOccurrenceOf (":", false, false);
    description.fileOrIdentifier = uri;
    description.lastFileModTime = juce::Time (fileTime);
    return description;
}

// Gives each test a folder of its own, so entries and markers do not carry over from one test to
// the next.
class PluginLoadBlacklistTest : public ::testing::Test
{
protected:
    // Runs a host's first use of `description` in a child process that ends by `signalNumber`
    // inside the step, as a crashing plugin or the engine's termination request would end it.
    void endInsideAStep (const juce::PluginDescription& description, int signalNumber)
    {
        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // Built after the fork, so the step belongs to the child's process and not to the
            // test's.
            PluginLoadBlacklist blacklist (folder.getFile());
            // Has to be a named variable: a temporary would end the step at the semicolon, before
            // the signal arrives.
            const auto step = blacklist.begin (description, "being loaded", true);
            std::raise (signalNumber);
            // Reached only if the signal did not end the child; the parent's WIFSIGNALED check
            // then fails. _exit also keeps the child from running the rest of the test program.
            _exit (0);
        }

        int status = 0;
        // Waiting also makes sure that the child is gone before the caller opens the next host.
        ASSERT_EQ (waitpid (child, &status, 0), child);
        ASSERT_TRUE (WIFSIGNALED (status));
        // The child must die by the very signal raised, so code that handles it on the way may not
        // turn it into a normal exit or another signal.
        ASSERT_EQ (WTERMSIG (status), signalNumber);
    }

    juce::String scanLog() const { return folder.getFile().getChildFile ("doscan.txt").loadFileAsString(); }

    // Only a free path at first; SetUp makes the directory, which must exist before a host opens
    // it.
    juce::TemporaryFile folder;

    void SetUp() override { ASSERT_TRUE (folder.getFile().createDirectory()); }
    void TearDown() override { folder.getFile().deleteRecursively(); }
};
} // namespace

TEST_F (PluginLoadBlacklistTest, AHostThatCrashedInAStepGetsItsPluginBlacklistedByTheNextOne)
{
    const auto crasher = plugin ("urn:test:crash");
    endInsideAStep (crasher, SIGSEGV);

    PluginLoadBlacklist next (folder.getFile());
    EXPECT_EQ (next.refusalFor (crasher), "it is blacklisted: Test crash crashed the plugin host while being loaded");
    EXPECT_EQ (next.identifiers(), juce::StringArray ("urn:test:crash"));
    EXPECT_TRUE (scanLog().contains ("|-> Blacklisted Test crash (urn:test:crash): Test crash crashed the plugin host while being loaded"));
    EXPECT_FALSE (next.refusalFor (plugin ("urn:test:other")).has_value());
    // An updated plugin (its file changed) is tried again.
    EXPECT_FALSE (next.refusalFor (plugin ("urn:test:crash", 1800000000000)).has_value());
    // The marker was taken over once: a third host adds nothing.
    PluginLoadBlacklist third (folder.getFile());
    EXPECT_EQ (third.identifiers().size(), 1);
    // First and last position are equal only if there is a single entry; the check above has
    // already shown that there is at least one.
    EXPECT_EQ (scanLog().indexOf ("|-> Blacklisted"), scanLog().lastIndexOf ("|-> Blacklisted"));
}

TEST_F (PluginLoadBlacklistTest, AHostEndedFromOutsideInsideAStepBlacklistsNothing)
{
    // A termination request, and a kill outright (the out-of-memory killer, a test): neither is the plugin's doing.
    for (const int signalNumber : { SIGTERM, SIGHUP, SIGKILL })
    {
        // The URI and the folder stay the same for all three signals, so a marker wrongly kept
        // from one round could still show up in the next.
        endInsideAStep (plugin ("urn:test:slow"), signalNumber);
        EXPECT_TRUE (PluginLoadBlacklist (folder.getFile()).identifiers().isEmpty()) << signalNumber;
    }
}

TEST_F (PluginLoadBlacklistTest, EveryFaultSignalCountsAsACrash)
{
    for (const int signalNumber : { SIGABRT, SIGBUS, SIGFPE, SIGILL })
    {
        // Each signal gets its own URI, such as "urn:test:crash6" for SIGABRT. With a shared one,
        // the entry from the first round would satisfy the check in the later rounds.
        const auto crasher = plugin ("urn:test:crash" + juce::String (signalNumber));
        endInsideAStep (crasher, signalNumber);
        EXPECT_TRUE (PluginLoadBlacklist (folder.getFile()).refusalFor (crasher).has_value()) << signalNumber;
    }
}

TEST_F (PluginLoadBlacklistTest, ALiveHostsStepIsLeftAloneAndCountsOnceItsHostCrashed)
{
    {
        PluginLoadBlacklist host (folder.getFile());
        // Ends at the closing brace, before its host does. The last check of this test would list
        // this plugin too if a finished step left anything behind.
        const auto finished = host.begin (plugin ("urn:test:fine"), "being loaded", true);
    }

    // The child writes to `ready` once its step is open; the parent writes to `crash` when the
    // child may die. This fixes the order of events without sleeping.
    int ready[2];
    int crash[2];
    ASSERT_EQ (pipe (ready), 0);
    ASSERT_EQ (pipe (crash), 0);
    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        PluginLoadBlacklist blacklist (folder.getFile());
        const auto step = blacklist.begin (plugin ("urn:test:loading"), "being loaded", true);
        [[maybe_unused]] const auto written = write (ready[1], "x", 1);
        char go;
        [[maybe_unused]] const auto told = read (crash[0], &go, 1);
        std::raise (SIGSEGV);
        _exit (0);
    }
    char byte;
    // Blocks until the step is open; without this, the check below could pass merely because the
    // child had not begun.
    ASSERT_EQ (read (ready[0], &byte, 1), 1);

    EXPECT_TRUE (PluginLoadBlacklist (folder.getFile()).identifiers().isEmpty());

    ASSERT_EQ (write (crash[1], "x", 1), 1);
    // The child must be dead and reaped before the next host looks, or its step could still count
    // as a live one.
    waitpid (child, nullptr, 0);
    EXPECT_EQ (PluginLoadBlacklist (folder.getFile()).identifiers(), juce::StringArray ("urn:test:loading"));
    for (const int descriptor : { ready[0], ready[1], crash[0], crash[1] })
        close (descriptor);
}

// Uses a limit of 100 ms in place of the default, so that a step can outlast it quickly. An entry
// made for a hang is provisional: it holds while the step runs and goes when the step ends.
TEST_F (PluginLoadBlacklistTest, AStepPastTheHangLimitIsBlacklistedUntilItEnds)
{
    PluginLoadBlacklist host (folder.getFile(), 100ms);
    const auto stuck = plugin ("urn:test:stuck");
    {
        // Both steps end at the closing brace, the inner one first, without waiting for the limit.
        // The same plugin can then begin another step.
        const auto step = host.begin (stuck, "being loaded", true);
        const auto watchless = host.begin (plugin ("urn:test:block"), "processing its first block", false);
    }
    {
        const auto step = host.begin (stuck, "being loaded", true);
        // Polls for up to 200 times 10 ms, about 2 s or twenty times the limit, and stops at the
        // first refusal. If none comes, the next check fails.
        for (int i = 0; i < 200 && ! host.refusalFor (stuck).has_value(); ++i)
            std::this_thread::sleep_for (10ms);
        EXPECT_EQ (host.refusalFor (stuck), "it is blacklisted: Test stuck hung the plugin host for more than 0.1 s while being loaded");
        // A host started now (the user gave up on this one) refuses it too.
        EXPECT_TRUE (PluginLoadBlacklist (folder.getFile()).refusalFor (stuck).has_value());
    }
    // It was only slow.
    EXPECT_FALSE (host.refusalFor (stuck).has_value());
    // The entry must be gone from the folder as well, not just from the running host's memory.
    EXPECT_TRUE (PluginLoadBlacklist (folder.getFile()).identifiers().isEmpty());
}
