// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/tests/JackIsolation.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

namespace brisant::testing {

namespace {

// Keeps JACK test processes apart by a private mount on /dev/shm or, failing that, by an flock on
// one file. The outcome in privateShm is read when a Turn starts and again when it ends, so it
// must be settled before the first Turn.
constexpr const char* kSharedLockPath = "/tmp/brisant-jack.lock";

bool privateShm = false;

std::mutex turnLock;
int turnHolders = 0;
int turnFd = -1;

}  // namespace

void JackIsolation::enterPrivateShm()
{
    if (privateShm || unshare(CLONE_NEWNS) != 0)
        return;
    // Without private propagation the new tmpfs would show through in the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    privateShm = mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

bool JackIsolation::isPrivate()
{
    return privateShm;
}

JackIsolation::Turn::Turn()
{
    if (privateShm)
        return;
    // Still held while flock waits, so another Turn of this process cannot pass on the count alone
    // before that wait ends.
    std::lock_guard guard(turnLock);
    if (turnHolders++ > 0)
        return;
    turnFd = open(kSharedLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (turnFd >= 0)
        while (flock(turnFd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

JackIsolation::Turn::~Turn()
{
    if (privateShm)
        return;
    std::lock_guard guard(turnLock);
    if (--turnHolders > 0 || turnFd < 0)
        return;
    close(turnFd);  // releases the lock
    turnFd = -1;
}

}  // namespace brisant::testing
