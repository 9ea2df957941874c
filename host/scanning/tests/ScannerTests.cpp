// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/CustomPluginScanner.h"
#include "host/scanning/PluginScannerSubprocess.h"
#include "host/scanning/Superprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Brisant4;

namespace
{
// Runs the plugin scanner against built VST3 bundles with real child processes. The test program
// doubles as the worker: main looks at its first argument and either serves scan requests or runs
// the tests. Scans made through the fixture run on a second thread while the main thread
// dispatches messages. The outcome is judged from the descriptions found, the captured log lines,
// the worker's doscan.txt and the children still listed in /proc. The fixture must set
// XDG_DATA_HOME before a worker starts, because a child takes its environment at launch.
const juce::File scanPlugins (BRISANT_SCAN_PLUGIN_DIR);

juce::String bundle (const char* relativePath)
{
    return scanPlugins.getChildFile (relativePath).getFullPathName();
}

class CapturingLogger : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        // Lines can come from the scan thread and the message thread at once, and StringArray does
        // no locking of its own.
        const std::lock_guard<std::mutex> guard (lock);
        lines.add (message);
    }

    int count (const juce::String& line)
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Only whole lines match, so a test has to spell out the complete message.
        return (int) std::count (lines.begin(), lines.end(), line);
    }

private:
    std::mutex lock;
    juce::StringArray lines;
};

// Every child process of this test program, zombies included.
std::vector<int> childProcesses()
{
    std::vector<int> children;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // The name in parentheses may itself hold spaces or brackets, so fields are split only
        // after the last ")". From "812 (a (b) S 640 ..." this leaves "S 640 ...": fields[0] is
        // the state and fields[1] the parent's id, 640.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});

        // Entries of /proc that are no process, and processes that ended since the listing, have
        // no stat to read; they give too few fields and are skipped.
        if (fields.size() > 1 && fields[1].getIntValue() == getpid())
            children.push_back (entry.getFile().getFileName().getIntValue());
    }

    return children;
}

// The host shape: the scan runs on its own thread while this (message) thread dispatches, so the
// library's lost-connection notices get delivered.
template <typename Work>
void runWhileDispatching (Work&& work)
{
    // Set by the scan thread and read by this one, hence atomic.
    std::atomic<bool> done { false };
    std::thread scanThread ([&] { work(); done = true; });

    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    // The join makes whatever the work wrote visible to the caller, and a std::thread destroyed
    // while still joinable would end the program.
    scanThread.join();
}

class ScannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The initialiser of workDirectory only picks a free name; the folder itself is made here.
        workDirectory.createDirectory();
        // Workers inherit it and write doscan.txt into its Brisant4 folder.
        setenv ("XDG_DATA_HOME", workDirectory.getFullPathName().toRawUTF8(), 1);
        juce::Logger::setCurrentLogger (&logger);
    }

    void TearDown() override
    {
        // JUCE keeps a plain pointer to the logger, which dies with the fixture. A scanner local
        // to a test body is already gone by now, so its last messages were still captured.
        juce::Logger::setCurrentLogger (nullptr);
        unsetenv ("XDG_DATA_HOME");
        workDirectory.deleteRecursively();
    }

    bool scan (CustomPluginScanner& scanner, const juce::String& file, juce::OwnedArray<juce::PluginDescription>& found)
    {
        bool scanned = false;
        // Capturing locals by reference works because runWhileDispatching returns only after the
        // scan thread has ended.
        runWhileDispatching ([&] { scanned = scanner.findPluginTypesFor (vst3, found, file); });
        return scanned;
    }

    juce::StringArray scanLogLines() const
    {
        juce::StringArray lines;
        // Before a worker has written anything the file is missing and the list stays empty, which
        // lets scanLogGets start polling early.
        workDirectory.getChildFile ("Brisant4/doscan.txt").readLines (lines);
        lines.removeEmptyStrings();
        return lines;
    }

    // The worker writes some lines after its reply has left, so they may still be on their way.
    bool scanLogGets (const juce::String& line) const
    {
        // A steady clock keeps the limit at 20 seconds even if the system time is changed; a line
        // that never comes fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);

        while (! scanLogLines().contains (line))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return true;
    }

    juce::File workDirectory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getNonexistentChildFile ("brisant-scan", {}, false);
    CapturingLogger logger;
    ScanStatus status;
    juce::VST3PluginFormat vst3;
};
} // namespace

TEST_F (ScannerTest, WorkerListsEveryClassAsTheInProcessScanDoes)
{
    status.stopRequested = false;
    CustomPluginScanner scanner (status);
    juce::OwnedArray<juce::PluginDescription> found;

    // Only the worker scan is captured; the in-process scan below runs after the capture has
    // ended.
    testing::internal::CaptureStdout();
    ASSERT_TRUE (scan (scanner, bundle ("good/ScanTriple.vst3"), found));
    const auto printed = juce::String (testing::internal::GetCapturedStdout());

    juce::OwnedArray<juce::PluginDescription> expected;
    vst3.findAllTypesForFile (expected, bundle ("good/ScanTriple.vst3"));
    // These two must stop the test on failure, since the loop below indexes both lists up to 2.
    ASSERT_EQ (expected.size(), 3);
    ASSERT_EQ (found.size(), 3);

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (found[i]->name, "Scan Triple " + juce::String (i + 1));
        EXPECT_EQ (found[i]->manufacturerName, "Brisant Test");
        EXPECT_EQ (found[i]->category, "Fx|Delay");
        EXPECT_EQ (found[i]->version, "1.2.3");
        EXPECT_EQ (found[i]->numInputChannels, 2);
        EXPECT_EQ (found[i]->numOutputChannels, 2);
        EXPECT_EQ (found[i]->fileOrIdentifier, bundle ("good/ScanTriple.vst3"));

        // Every field survives the trip through the worker; only the time of the scan differs.
        auto inProcess = *expected[i];
        inProcess.lastInfoUpdateTime = found[i]->lastInfoUpdateTime;
        EXPECT_EQ (found[i]->createXml()->toString(), inProcess.createXml()->toString());
    }

    // Three per-class notices, then the list: each reply printed as it is taken.
    const juce::String notice ("[Brisant4] Found one: <?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n");
    // Position 0 means that nothing is printed before the first notice.
    EXPECT_EQ (printed.indexOf (notice + "<INTERLIST>"), 0);
    int notices = 0;
    // Each search resumes one character past the last hit, so a notice is counted once: three with
    // INTERLIST and one with LIST make 4.
    for (auto at = printed.indexOf (notice); at >= 0; at = printed.indexOf (at + 1, notice))
        ++notices;
    EXPECT_EQ (notices, 4);
    EXPECT_GT (printed.indexOf (notice + "<LIST>"), printed.lastIndexOf (notice + "<INTERLIST>"));
    EXPECT_EQ (status.foundName.get(), "Scan Triple 3");

    // The log is polled for this line and then read once, so the two lines checked below must be
    // in the file by the time this one is.
    EXPECT_TRUE (scanLogGets ("|-> SendResults: 3 Scan Triple 1 1"));
    const auto scanLog = scanLogLines();
    EXPECT_TRUE (scanLog.contains ("|-> sendIntermediateResult: Scan Triple 2 1"));
    EXPECT_TRUE (scanLog.contains ("------> returning result: 3"));
}

TEST_F (ScannerTest, WorkerIsReusedAndAFileWithoutClassesCountsAsScanned)
{
    status.stopRequested = false;
    CustomPluginScanner scanner (status);
    juce::OwnedArray<juce::PluginDescription> empty, triple;

    EXPECT_TRUE (scan (scanner, bundle ("good/nested/ScanEmpty.vst3"), empty));
    EXPECT_TRUE (scan (scanner, bundle ("good/ScanTriple.vst3"), triple));
    EXPECT_EQ (empty.size(), 0);
    EXPECT_EQ (triple.size(), 3);
    // Two scans but a single start: the second file went to the worker that was already running.
    EXPECT_EQ (logger.count ("Subprocess started!"), 1);
    EXPECT_EQ (logger.count ("Trying to scan " + bundle ("good/nested/ScanEmpty.vst3")), 1);
    // The line holds the count, the first class's name and a 1. With no class the name is empty,
    // which leaves two spaces after the 0.
    EXPECT_TRUE (scanLogGets ("|-> SendResults: 0  1"));
}

TEST_F (ScannerTest, CrashingFileFailsAndTheNextFileGetsAFreshWorker)
{
    status.stopRequested = false;
    {
        // The inner scope destroys the scanner, and with it the idle worker, before the children
        // are counted.
        CustomPluginScanner scanner (status);
        juce::OwnedArray<juce::PluginDescription> crashed, triple;

        EXPECT_FALSE (scan (scanner, bundle ("crash/ScanCrash.vst3"), crashed));
        EXPECT_EQ (logger.count ("Connection lost: the connection with subprocess worker is lost"), 1);

        EXPECT_TRUE (scan (scanner, bundle ("good/ScanTriple.vst3"), triple));
        EXPECT_EQ (triple.size(), 3);
        // One start for the crashing file and one for the file after it.
        EXPECT_EQ (logger.count ("Subprocess started!"), 2);
    }
    // The crashed worker and the idle one are both gone and reaped.
    EXPECT_TRUE (childProcesses().empty());
}

TEST_F (ScannerTest, WorkerStuckInAPluginIsKilledWhenReleased)
{
    auto superprocess = std::make_unique<Superprocess> (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
    ASSERT_TRUE (superprocess->isStarted());

    juce::MemoryBlock request;
    {
        // The block gets its final size when the stream is destroyed, so the request is sent only
        // after this scope closes.
        juce::MemoryOutputStream stream (request, false);
        stream.writeString ("VST3");
        stream.writeString (bundle ("hang/ScanHang.vst3"));
    }
    ASSERT_TRUE (superprocess->sendRequest (request));

    // Waiting for the worker's own log line makes sure it has taken up the request; released
    // earlier, it might not be stuck yet.
    ASSERT_TRUE (scanLogGets ("------> clearing"));

    superprocess.reset();
    EXPECT_TRUE (childProcesses().empty());
}

TEST_F (ScannerTest, WorkerSilentTooLongFailsTheFileAndIsEnded)
{
    status.stopRequested = false;
    // The worker program named here is this test itself, whose main takes the worker branch.
    CustomPluginScanner scanner (status, nullptr, juce::File::getSpecialLocation (juce::File::currentExecutableFile), false, 1);
    juce::OwnedArray<juce::PluginDescription> found;

    EXPECT_FALSE (scan (scanner, bundle ("hang/ScanHang.vst3"), found));
    EXPECT_EQ (logger.count ("Gave up on " + bundle ("hang/ScanHang.vst3") + ": the scanner worker did not answer in 10 seconds"), 1);
    // The scanner is still alive here, so the worker was ended by the failed scan and not by the
    // scanner's destructor.
    EXPECT_TRUE (childProcesses().empty());
}

TEST_F (ScannerTest, StopFlagFailsTheFileAndEndsTheWorker)
{
    // The flag is up before the scan begins, so this covers a stop that is already pending, not
    // one that arrives midway.
    status.stopRequested = true;
    CustomPluginScanner scanner (status);
    juce::OwnedArray<juce::PluginDescription> found;

    EXPECT_FALSE (scan (scanner, bundle ("good/ScanTriple.vst3"), found));
    EXPECT_EQ (found.size(), 0);
    EXPECT_TRUE (childProcesses().empty());
}

int main (int argc, char** argv)
{
    // Checked before GoogleTest sees the arguments, so a child started as a worker never runs the
    // tests and starts workers of its own.
    if (argc > 1 && juce::String (argv[1]).startsWith (juce::String ("--") + scannerWorkerIdentifier + ":"))
    {
        juce::ScopedJuceInitialiser_GUI juceRunning;
        PluginScannerSubprocess worker;

        if (! worker.initialiseFromCommandLine (argv[1]))
            return 1;

        // The worker lives in this loop and exits with 0 once the loop is told to stop.
        juce::MessageManager::getInstance()->runDispatchLoop();
        return 0;
    }

    ::testing::InitGoogleTest (&argc, argv);
    // Makes this thread the message thread, which runWhileDispatching relies on, and has to
    // outlive all the tests.
    juce::ScopedJuceInitialiser_GUI juceRunning;
    return RUN_ALL_TESTS();
}
