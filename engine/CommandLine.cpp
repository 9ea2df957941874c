// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"

#include <string_view>

namespace brisant {

// Sorts the first program argument into a request for help, for the version, or for a normal run
// with a runtime directory. The constructor starts from the header's defaults, Run and null, and
// overwrites at most one of the two fields, so a help or version request leaves the directory
// null. The directory is kept as the argv pointer itself, not as a copy, so argv must outlive the
// object. helpText() and versionText() are static and can be called without one.
CommandLine::CommandLine(int argc, char** argv)
{
    // argc counts the program's own name, so a first argument exists from 2 upwards; below that
    // the defaults stay.
    if (argc < 2)
        return;
    // As a string_view, == compares characters; on the raw pointers it would compare addresses.
    // The whole argument must match, so "--HELP" ends up as a directory.
    const std::string_view first = argv[1];
    if (first == "--help")
        request_ = Request::Help;
    else if (first == "--version")
        request_ = Request::Version;
    else
        runtimeDirectory_ = argv[1];
}

// Laid out for help2man, which makes the manual page of it (see cmake/man/help-for-help2man):
// "Usage:" lines, paragraphs, then headings with entries whose text starts in column 22.
const char* CommandLine::helpText()
{
    // The raw literal is printed as it stands, so line breaks and spaces here are the layout. An
    // entry has two leading spaces: "SHOULD_SUICIDE" then ends in column 16 and five spaces bring
    // its text to column 22. The 19 letters of JACK_DEFAULT_SERVER reach column 21, so its text
    // moves to the next line.
    return R"(Usage: brisant [RUNTIME_DIR]
  or:  brisant --help|--version
The audio engine of a desktop recording application.

brisant captures one sound-card input and streams it to its front-end over a
local WebSocket, plays audio the front-end uploads, and runs audio blocks
through VST3 and LV2 plugins in its plugin host Brisant4, a process of its own.

RUNTIME_DIR is the engine's runtime directory, which must exist: the engine
keeps its configuration and its log there. Without it the engine logs to
standard error only and never reads or writes a configuration. Only the first
argument is read: any other first argument is the runtime directory (a
directory named --help is ./--help), and further arguments are ignored.

The engine prints the line { "port": N } on standard output once its WebSocket
server listens on 127.0.0.1 port N, and reads one command per line on standard
input: RequestExitEvent shuts it down, RequestShowGuiEvent and
RequestHideGuiEvent show and hide its settings window. Its progress and log go
to standard error. The front-end's reference is
/usr/share/doc/brisant/protocol.md.

Options:
      --help         print this help and exit (only as the first argument)
      --version      print the version and exit (only as the first argument)

Environment:
  SHOULD_SUICIDE     no or false (in any letter case) switches the
                     self-termination countdown off; otherwise the engine aborts
                     after 60 s without a WebSocket client
  HOME               the predefined VST3 folder $HOME/.vst3 and the folder
                     dialog's start folder
  XDG_RUNTIME_DIR    the folder of the trace rings, when it is an absolute path;
                     /dev/shm otherwise
  DISPLAY            the X display of the settings window and the plugin editors
  WAYLAND_DISPLAY    with neither display variable the folder dialog and the
                     missing-host error box are not attempted
  JACK_DEFAULT_SERVER
                     the JACK server the audio stream joins
  JACK_NO_START_SERVER
                     1 keeps the engine's JACK clients from starting a server
  LV2_PATH           the LV2 plugin folders of the plugin host, when set

Files:
  RUNTIME_DIR/config.json
                     the settings: audio profile, plugin folders, slots, plugin
                     states
  RUNTIME_DIR/log/tarnel_brisant
                     the log, rotated at 10 MiB into tarnel_brisant.1 to .10 (.1
                     the newest)
  Brisant4           the plugin host, started from the engine's own directory
                     (/usr/libexec/brisant when installed)
  brisant-window     the settings window's process, started from the same
                     directory at each show
  $XDG_RUNTIME_DIR/com.quorvel.tarnel-debug-pacallback
                     the trace ring of the audio callback, with -wssrc and
                     -wssink beside it, which tracedump(1) follows

Exit status:
  0                  after RequestExitEvent on standard input or the client's
                     exit message
  2, 15 or 6         after SIGINT, SIGTERM or SIGABRT, the signal's number;
                     settings changed since the last save are not written
  134                killed by SIGABRT: the self-termination countdown ran out,
                     or an error during start-up

See also:
brisant-client(1), tracedump(1)
)";
}

const char* CommandLine::versionText()
{
    // Adjacent literals are joined at compile time, so BRISANT_VERSION must be a macro that
    // expands to a string literal.
    return "brisant " BRISANT_VERSION "\n";
}

}  // namespace brisant
