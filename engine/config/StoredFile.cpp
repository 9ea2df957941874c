// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/StoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brisant {

namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

StoredFile refused(std::string reason)
{
    return {StoredFile::State::Refused, {}, std::move(reason)};
}

}  // namespace

StoredFile StoredFile::read(const std::string& path, std::size_t limitBytes)
{
    // Not blocking: opening a FIFO no one writes to would wait for a writer (a regular file
    // ignores the flag). No controlling terminal from a terminal device either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return refused(std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refused(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return refused(std::string("it is ") + kindOf(info.st_mode) + ", not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > limitBytes)
        return refused("it holds " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(limitBytes) +
                       " read at most");

    // Read to the end, which may lie past the size fstat gave if the file grows meanwhile; no
    // further than the limit.
    StoredFile file{State::Read, {}, {}};
    file.text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == file.text.size()) {
            if (used > limitBytes)
                return refused("it grew past the " + std::to_string(limitBytes) + " bytes read at most");
            file.text.resize(std::min(used * 2 + 4096, limitBytes + 1));
        }
        const ssize_t got = ::read(fd, file.text.data() + used, file.text.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refused(std::strerror(errno));
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    if (used > limitBytes)
        return refused("it grew past the " + std::to_string(limitBytes) + " bytes read at most");
    file.text.resize(used);
    return file;
}

}  // namespace brisant
