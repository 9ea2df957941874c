// SPDX-License-Identifier: GPL-3.0-or-later
// Seconds per plugin file: scanned through a reused scanner worker process against JUCE's
// in-process findAllTypesForFile on the same files, in one run.
//
//   brisant_scan_bench [--rounds N] [--worker PATH] [bundle.vst3 ...]
//   brisant_scan_bench --lv2 [--rounds N] [--worker PATH] [plugin URI ...]
//
// Without bundles it scans the project's test plugins (build/plugins); with --lv2 and no URIs, a
// fixed set of Debian's LSP, x42 and mda plugins. The worker defaults to the Brisant4 program next
// to this one, or this program itself when that is missing.
#include "host/scanning/CustomPluginScanner.h"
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

// Stereo effects from lsp-plugins-lv2, x42-plugins and mda-lv2 that scan cleanly in the worker;
// the ones known to crash it are left out, as a crash would restart the worker mid-measure.
juce::StringArray defaultLv2Plugins()
{
    return { "http://lsp-plug.in/plugins/lv2/comp_delay_stereo",
             "http://lsp-plug.in/plugins/lv2/compressor_stereo",
             "http://lsp-plug.in/plugins/lv2/gate_stereo",
             "http://gareus.org/oss/lv2/balance",
             "http://gareus.org/oss/lv2/fil4#stereo",
             "http://drobilla.net/plugins/mda/Delay",
             "http://drobilla.net/plugins/mda/Overdrive",
             "http://drobilla.net/plugins/mda/Stereo" };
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
        bundles = scanLv2 ? defaultLv2Plugins() : defaultBundles();
    else if (! scanLv2)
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
    juce::LV2PluginFormat lv2;
    juce::AudioPluginFormat& format = scanLv2 ? static_cast<juce::AudioPluginFormat&> (lv2) : vst3;
    ScanStatus status;
    status.stopRequested = false;
    CustomPluginScanner scanner (status, worker);
    CustomPluginScanner inProcessScanner (status, worker, true);

    int classesInProcess = 0, classesInWorker = 0;
    auto scanInProcess = [&] {
        for (const auto& file : bundles)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            inProcessScanner.findPluginTypesFor (format, found, file);

            // The worker lists an LV2 plugin only once it has run a block, so the same is done here.
            if (scanLv2)
                for (auto* description : found)
                    if (PluginScannerSubprocess::tryLv2Plugin (lv2, *description).isNotEmpty())
                        std::fprintf (stderr, "in process, %s fails its trial\n", file.toRawUTF8());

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
    std::fprintf (report, "in process (findAllTypesForFile%s): %.6f s per file\n", scanLv2 ? ", then the trial block" : "",
                 inProcess.count() / fileCount);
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
