// SPDX-License-Identifier: GPL-3.0-or-later
#include "HelpText.h"

namespace brisant {

// Supplies the fixed texts that main() prints for --help and --version. Both functions return
// string literals, which live as long as the program and must not be freed. The help is a raw
// string, so its line breaks and indentation are printed exactly as they stand here. Its ring
// names, options and exit codes repeat what main() and runPlotCommand() implement, so a change
// there has to be carried over by hand.
const char* tracedumpHelpText()
{
    return R"(Usage: tracedump PaCallback|WsSrc|WsSink [toCsv] [> file.csv]
  or:  tracedump --plot pacallback OUT.svg|OUT.png [RING_DIR]
  or:  tracedump --help|--version
Follow one of the brisant engine's trace rings and print its records.

tracedump maps one of the three trace rings the running engine writes, with
one record per audio callback (PaCallback), per capture message sent to the
front-end (WsSrc) or per live playback chunk received from it (WsSink), and
prints every record written from then on as one line, flushed at once, until
it is interrupted (Ctrl+C): it does not end by itself. Records already in the
ring are not printed. It only reads the ring. The ring names are exact and
case-sensitive.

With toCsv as the second word each record is one line of comma-separated
values without a header; any other second word, or none, prints readable
lines. Redirect standard output to a file to keep the CSV.

With --plot it draws the last callbacks of the pacallback ring, with the
capture messages of the wssrc ring beside them, into an SVG file, or a PNG
rendered by rsvg-convert(1). RING_DIR is where the ring files are, by default
where the engine writes them: a copy of the files taken after a glitch can be
plotted later.

Options:
      --plot         draw the pacallback ring into OUT.svg or OUT.png
      --help         print this help and exit
      --version      print the version and exit

Environment:
  XDG_RUNTIME_DIR    the folder of the trace rings, when it is an absolute path;
                     /dev/shm otherwise (the engine takes the same)

Files:
  $XDG_RUNTIME_DIR/com.quorvel.tarnel-debug-pacallback
                     the audio callback's ring
  $XDG_RUNTIME_DIR/com.quorvel.tarnel-debug-wssrc
                     the capture messages' ring
  $XDG_RUNTIME_DIR/com.quorvel.tarnel-debug-wssink
                     the live playback chunks' ring

Exit status:
  0                  the ring file is missing, empty or too short (nothing is
                     printed on standard output); --plot wrote its file; --help,
                     --version
  1                  no ring name or an unknown one, or a --plot that failed (a
                     message on standard error)

See also:
brisant(1), rsvg-convert(1)
)";
}

const char* tracedumpVersionText()
{
    // The compiler joins the three pieces, so BRISANT_VERSION must expand to a string literal, and
    // the spaces around it keep it a separate token. The newline is part of the text because
    // main() prints it with fputs(), which adds none.
    return "tracedump " BRISANT_VERSION "\n";
}

}  // namespace brisant
