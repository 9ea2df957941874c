// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant {

// tracedump --plot pacallback OUT.svg|OUT.png [RING_DIR]: draws the last callbacks of the
// "pacallback" ring (and the capture drains of the "wssrc" ring beside it) into OUT. RING_DIR is
// where the ring files are, by default where the engine writes them; a copy of the two files
// taken after a glitch can be plotted later. Returns the exit code.
int runPlotCommand(int argc, char** argv);

}  // namespace brisant
