// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace brisant {

// A file of the runtime directory read whole, without ever waiting on it: only a regular file of
// at most a limit is read. A FIFO, a device (a symlink to /dev/zero), a directory, a socket or
// a file too large is refused, so that whatever another process left at that path can neither
// hold nor flood the engine. Pure; any thread.
struct StoredFile {
    enum class State {
        Read,     // text holds the whole file
        Missing,  // nothing at the path
        Refused,  // something is there that was not read; reason says why
    };

    State state = State::Missing;
    std::string text;
    std::string reason;

    static StoredFile read(const std::string& path, std::size_t limitBytes);
};

}  // namespace brisant
