// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/TraceRing.h"

#include "core/Log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace brisant {

// The view of a ring's file, mapped for the rest of the process's life.
struct TraceRingMapping {
    void* address;
    std::size_t size;
};

namespace {

std::mutex ringsLock;

// Never destroyed: the audio callback and the loop may still write a record while the process's
// static objects go away.
std::map<std::string, TraceRing>& rings()
{
    static auto* table = new std::map<std::string, TraceRing>;
    return *table;
}

std::atomic_ref<std::uint64_t> writeIndex(TraceRing& ring)
{
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(ring.base + traceIndexOffset(ring.recordSize)));
}

// Readers in other processes may map the file at any time, so they must never see it half
// written: the zeros go to a temporary file beside it, which then replaces it in one rename. The
// blocks are allocated up front, so a full disk fails here and never as a fault under the writer.
bool writeZeroFile(const std::filesystem::path& target, std::size_t size)
{
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    std::string temp = target.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = fchmod(fd, 0644) == 0 && posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
    if (close(fd) != 0 || !written || std::rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Without the lock the ring still works; under memory pressure a page may then be reclaimed and
// fault back in under the writer. Said once per process, whatever the number of rings.
void lockInMemory(void* view, std::size_t size)
{
    if (mlock(view, size) == 0)
        return;
    const int error = errno;
    static std::atomic<bool> reported{false};
    if (reported.exchange(true))
        return;
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    log::warn("Trace rings are not locked in memory ({}); RLIMIT_MEMLOCK allows {} bytes", std::strerror(error),
              limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur));
}

void createRing(TraceRing& ring, const char* fileName, std::size_t recordSize)
{
    const std::size_t size = traceFileSize(recordSize);
    const std::string path = traceRingPath(fileName);
    if (!writeZeroFile(path, size))
        return;

    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    // Every page is there and stays there before the first record: the audio callback writes
    // into the ring and must never take a page fault for it.
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    if (view == MAP_FAILED)
        return;
    lockInMemory(view, size);

    ring.recordSize = recordSize;
    ring.base = static_cast<std::uint8_t*>(view);
    ring.mapping = new TraceRingMapping{view, size};
    std::memset(ring.base, 0, traceIndexOffset(recordSize));
    writeIndex(ring).store(0, std::memory_order_release);
}

}  // namespace

// Runtime files of the user: the session's own tmpfs when the login set one up, else the
// system's shared-memory tmpfs. Either way no page of a ring ever waits for a disk.
std::string traceRingFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        std::error_code error;
        if (std::filesystem::is_directory(runtime, error))
            return runtime;
    }
    return "/dev/shm";
}

std::string traceRingPath(const char* fileName)
{
    return (std::filesystem::path(traceRingFolder()) / fileName).lexically_normal().string();
}

TraceRing& openTraceRing(const char* fileName, std::size_t recordSize)
{
    std::lock_guard guard(ringsLock);
    TraceRing& ring = rings()[fileName];
    if (ring.base == nullptr)
        createRing(ring, fileName, recordSize);
    return ring;
}

std::int64_t traceNowMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void* beginRecord(TraceRing& ring)
{
    if (ring.base == nullptr)
        return nullptr;
    const std::uint64_t index = writeIndex(ring).load(std::memory_order_relaxed) & kTraceIndexMask;
    return ring.base + index * ring.recordSize;
}

void commitRecord(TraceRing& ring)
{
    if (ring.base == nullptr)
        return;
    auto index = writeIndex(ring);
    index.store((index.load(std::memory_order_relaxed) + 1) & kTraceIndexMask, std::memory_order_release);
}

}  // namespace brisant
