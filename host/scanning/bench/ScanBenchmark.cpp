// SPDX-License-Identifier: GPL-3.0-or-later
// Seconds per plugin file: scanned through a reused scanner worker process against JUCE's
// in-process findAllTypesForFile on the same files, in one run.
//
//   brisant_scan_bench [--rounds N] [--worker PATH] [bundle.vst3 ...]
//   brisant_scan_bench --lv2 [--rounds N] [--worker PATH] [bundle.lv2 ...]
//
// Without bundles it scans the project's test plugins (build/plugins); with --lv2 and no bundles,
// Debian's LSP, x42 and mda bundles. The worker defaults to the Brisant4 program next
// to this one, or this program itself when that is missing.
#include "host/scanning/CustomPluginScanner.h"
#include "host/scanning/Lv2ScanFormat.h"
#include "host/scanning/PluginScannerSubprocess.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace Brisant4;

namespace
{
using Clock = std::chrono::steady_clock;

juce::StringArray defaultBundles()
{
    // The deliberately slow, crashing and hanging scan fixtures are left out.
    const juce::File pluginDir = juce::File (BRISANT_SCAN_PLUGIN_DIR).getParentDirectory();
    juce::StringArray bundles;

    for (const auto& entry : juce::RangedDirectoryIterator (pluginDir, false, "*.vst3", juce::File::findDirectories))
        bundles.add (entry.getFile().getFullPathName());

    bundles.add (pluginDir.getChildFile ("scan/good/ScanTriple.vst3").getFullPathName());
    bundles.add (pluginDir.getChildFile ("scan/good/nested/ScanEmpty.vst3").getFullPathName());
    bundles.sort (false);
    return bundles;
}

// Bundles of lsp-plugins-lv2 (one bundle, well over a hundred plugins), x42-plugins and mda-lv2.
juce::StringArray defaultLv2Bundles()
{
    return { "/usr/lib/lv2/lsp-plugins.lv2", "/usr/lib/lv2/balance.lv2", "/usr/lib/lv2/fil4.lv2", "/usr/lib/lv2/mda.lv2" };
}

// The scanner's log lines would drown the figures.
struct SilentLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

template <typename Work>
void runWhileDispatching (Work&& work)
{
    std::atomic<bool> done { false };
    std::thread scanThread ([&] { work(); done = true; });

    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    scanThread.join();
}

int runBenchmark (const juce::StringArray& args)
{
    int rounds = 20;
    auto worker = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Brisant4");
    juce::StringArray bundles;
    bool scanLv2 = false;

    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--lv2")
            scanLv2 = true;
        else if (args[i] == "--rounds" && i + 1 < args.size())
            rounds = juce::jmax (1, args[++i].getIntValue());
        else if (args[i] == "--worker" && i + 1 < args.size())
            worker = juce::File (args[++i]);
        else
            bundles.add (args[i]);
    }

    if (bundles.isEmpty())
        bundles = scanLv2 ? defaultLv2Bundles() : defaultBundles();
    else
        for (auto& bundle : bundles)
            bundle = juce::File::getCurrentWorkingDirectory().getChildFile (bundle).getFullPathName();

    if (! worker.existsAsFile())
        worker = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    // The scanner prints every reply it takes on standard output; the figures go there alone.
    std::FILE* report = fdopen (dup (STDOUT_FILENO), "w");
    std::fflush (stdout);
    dup2 (open ("/dev/null", O_WRONLY), STDOUT_FILENO);

    SilentLogger silent;
    juce::Logger::setCurrentLogger (&silent);

    juce::VST3PluginFormat vst3;
    Lv2ScanFormat lv2;
    juce::AudioPluginFormat& format = scanLv2 ? static_cast<juce::AudioPluginFormat&> (lv2) : vst3;
    ScanStatus status;
    status.stopRequested = false;
    CustomPluginScanner scanner (status, nullptr, worker);
    CustomPluginScanner inProcessScanner (status, nullptr, worker, true);

    int classesInProcess = 0, classesInWorker = 0;
    auto scanInProcess = [&] {
        for (const auto& file : bundles)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            inProcessScanner.findPluginTypesFor (format, found, file);
            classesInProcess += found.size();
        }
    };
    auto scanInWorker = [&] {
        for (const auto& file : bundles)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            if (! scanner.findPluginTypesFor (format, found, file))
                std::fprintf (stderr, "worker failed on %s\n", file.toRawUTF8());
            classesInWorker += found.size();
        }
    };

    // The first round of each pays for loading the modules (and starting the worker); it is
    // reported apart from the steady state.
    auto start = Clock::now();
    runWhileDispatching (scanInWorker);
    const std::chrono::duration<double> firstWorkerRound = Clock::now() - start;
    scanInProcess();

    const auto fileCount = (double) bundles.size() * rounds;
    start = Clock::now();
    for (int round = 0; round < rounds; ++round)
        scanInProcess();
    const std::chrono::duration<double> inProcess = Clock::now() - start;

    start = Clock::now();
    runWhileDispatching ([&] { for (int round = 0; round < rounds; ++round) scanInWorker(); });
    const std::chrono::duration<double> inWorker = Clock::now() - start;

    std::fprintf (report, "format: %s, files per round: %d, rounds: %d, worker: %s\n", format.getName().toRawUTF8(),
                 bundles.size(), rounds, worker.getFullPathName().toRawUTF8());
    std::fprintf (report, "classes found per round: in process %d, through the worker %d\n",
                 classesInProcess / (rounds + 1), classesInWorker / (rounds + 1));
    std::fprintf (report, "first round through a new worker: %.6f s per file\n", firstWorkerRound.count() / bundles.size());
    std::fprintf (report, "in process (findAllTypesForFile): %.6f s per file\n", inProcess.count() / fileCount);
    std::fprintf (report, "out of process, reused worker:    %.6f s per file\n", inWorker.count() / fileCount);
    std::fprintf (report, "ratio out/in: %.2fx (target at most 1.5x)\n", inWorker.count() / inProcess.count());
    std::fclose (report);
    juce::Logger::setCurrentLogger (nullptr);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRunning;

    if (argc > 1 && juce::String (argv[1]).startsWith (juce::String ("--") + scannerWorkerIdentifier + ":"))
    {
        PluginScannerSubprocess worker;

        if (! worker.initialiseFromCommandLine (argv[1]))
            return 1;

        juce::MessageManager::getInstance()->runDispatchLoop();
        return 0;
    }

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    return runBenchmark (args);
}
