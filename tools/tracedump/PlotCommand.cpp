// SPDX-License-Identifier: GPL-3.0-or-later
#include "PlotCommand.h"

#include "CallbackPlot.h"

#include "core/TraceRing.h"

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace brisant {

namespace {

// Checks the arguments of --plot, loads the two ring snapshots, builds the plot and has it
// written. Each check ends the command with a message on standard error and exit code 1, and the
// output file is touched only after all of them have passed.
constexpr const char* kUsage = "Usage:\n\t[program-name] --plot pacallback OUT.svg|OUT.png [RING_DIR]\n";

bool endsWith(std::string_view text, std::string_view suffix)
{
    // The strict comparison rejects a bare ".svg" with no name before it. Case matters, so ".PNG"
    // is refused.
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string ringPath(const char* directory, const char* fileName)
{
    // A null directory selects the engine's own location.
    return directory != nullptr ? (std::filesystem::path(directory) / fileName).string() : traceRingPath(fileName);
}

}  // namespace

int runPlotCommand(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        fmt::print(stderr, "{}", kUsage);
        return 1;
    }
    const std::string_view ring = argv[2];
    if (ring != "pacallback" && ring != "PaCallback") {
        fmt::print(stderr, "Only the pacallback ring can be plotted, not {}\n", ring);
        return 1;
    }
    const std::string out = argv[3];
    if (!endsWith(out, ".svg") && !endsWith(out, ".png")) {
        fmt::print(stderr, "The plot is written as .svg or .png, not {}\n", out);
        return 1;
    }
    const char* directory = argc == 5 ? argv[4] : nullptr;
    const std::string callbacksPath = ringPath(directory, kPaCallbackRingFile);
    const auto callbacks = readRingSnapshot<PaCallbackRecord>(callbacksPath);
    if (callbacks.empty()) {
        fmt::print(stderr, "No pacallback ring at {} (is the engine running, or was it ever?)\n", callbacksPath);
        return 1;
    }
    // A missing wssrc ring is no error: it gives an empty list, and the picture then says that the
    // fill is unknown.
    const CallbackPlot plot(callbacks, readRingSnapshot<WsSrcRecord>(ringPath(directory, kWsSrcRingFile)));
    // Differs from the check above: here the file is complete, but none of its records has been
    // written.
    if (plot.points().empty()) {
        fmt::print(stderr, "The pacallback ring at {} holds no callback yet\n", callbacksPath);
        return 1;
    }
    if (const std::string error = writePlot(plot, out); !error.empty()) {
        fmt::print(stderr, "{}\n", error);
        return 1;
    }
    fmt::print("{} callbacks plotted into {}\n", plot.points().size(), out);
    return 0;
}

}  // namespace brisant
