// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant {

// The engine's command line: one optional argument, the runtime directory. "--help" or
// "--version" as that argument asks for the help or the version instead of an engine; every
// other first argument, whatever it looks like, is the runtime directory (a directory named
// "--help" is reached as "./--help"), and further arguments are ignored, as front-ends expect.
// The help text is also the source of the manual page brisant(1).
class CommandLine {
public:
    enum class Request { Run, Help, Version };

    CommandLine(int argc, char** argv);

    Request request() const { return request_; }
    // The runtime directory, or null when the engine was started without one.
    const char* runtimeDirectory() const { return runtimeDirectory_; }

    static const char* helpText();
    static const char* versionText();

private:
    Request request_ = Request::Run;
    const char* runtimeDirectory_ = nullptr;
};

}  // namespace brisant
