// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/ConfigWriter.h"

#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace brisant {

namespace {

bool writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text, so the loop goes on behind the bytes that were
        // taken.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// The rename lives in the directory, which needs its own sync to survive a power loss. Failure is
// ignored: the new file is already in place.
void syncDirectoryOf(const std::string& path)
{
    auto directory = std::filesystem::path(path).parent_path();
    if (directory.empty())
        directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A crash or a full disk in the middle of a write must leave the previous file whole: the text
// goes to a temporary file beside the target, reaches the disk, and only then replaces it.
bool replaceFile(const std::string& path, const std::string& text)
{
    if (path.empty())
        return false;
    // Whatever lies at the temporary path (a leftover, or a FIFO that would hold the open) goes;
    // the file is made afresh.
    const std::string tempPath = path + ".tmp";
    ::unlink(tempPath.c_str());
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return false;

    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777);

    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tempPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    syncDirectoryOf(path);
    return true;
}

}  // namespace

bool ConfigWriter::replace(const std::string& path, const std::string& text)
{
    return replaceFile(path, text);
}

bool ConfigWriter::writeNow(const std::string& path, const std::string& text)
{
    if (!replaceFile(path, text)) {
        log::warn("Can not write current config to the disk.");
        return false;
    }
    log::info("Config written out, at {}", path);
    return true;
}

ConfigWriter::ConfigWriter() : thread([this] { run(); }) {}

ConfigWriter::~ConfigWriter()
{
    finish();
}

void ConfigWriter::hand(std::string path, std::string text)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        pending = Pending{std::move(path), std::move(text)};
    }
    wake.notify_one();
}

void ConfigWriter::finish()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void ConfigWriter::run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return pending.has_value() || stopping; });
        // stopping counts only once the slot is empty, so a text handed over before finish() is
        // still written.
        if (!pending)
            return;
        const Pending next = std::move(*pending);
        pending.reset();
        // Unlocked during the write, so hand() never waits for the disk.
        guard.unlock();
        failed = !writeNow(next.path, next.text);
        guard.lock();
    }
}

}  // namespace brisant
