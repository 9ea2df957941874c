// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant::testing {

// JACK keeps what its servers and clients share in /dev/shm, keyed by the user and not by the
// server: a client's notification socket is /dev/shm/jack_<client>_<uid>_0 whichever server it
// joins, and all servers of a user share one registry and one metadata database there. When
// two test processes open clients of the same name ("PortAudio") on their own servers at the
// same moment, one binds over the other's socket and a server refuses its client ("Cannot open
// PortAudio client"); a server that exits deletes the database the others still use.
//
// So each test process that runs JACK gets a /dev/shm of its own: a private mount namespace with
// a fresh tmpfs, inherited by the servers and clients it starts. Where that is not permitted
// (no CAP_SYS_ADMIN), such processes take turns instead, with a machine-wide lock held while any
// of their servers runs. The end-to-end fixtures (tests/e2e/jack_server.py) do the same with the
// same lock file.
class JackIsolation {
public:
    // Start of main, before any thread exists: unsharing the mount namespace needs a process
    // whose threads do not share its file-system context.
    static void enterPrivateShm();
    static bool isPrivate();

    // Held by every running test server: nothing in a private /dev/shm, else this process's turn
    // on the machine-wide lock (counted, so one process may run several servers).
    class Turn {
    public:
        Turn();
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
    };
};

}  // namespace brisant::testing
