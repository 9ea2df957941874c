#include "core/TraceRing.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

void createRing(TraceRing& ring, const char* fileName, std::size_t recordSize)
{
    const std::size_t size = traceFileSize(recordSize);
    const std::string path = traceRingPath(fileName);
    if (!writeZeroFile(path, size))
        return;

    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED)
        return;

    ring.recordSize = recordSize;
    ring.base = static_cast<std::uint8_t*>(view);
    ring.mapping = new TraceRingMapping{view, size};
    std::memset(ring.base, 0, traceIndexOffset(recordSize));
    writeIndex(ring).store(0, std::memory_order_release);
}

// The user's home as the shell knows it (HOME), else the password database's entry.
std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

}  // namespace

std::string traceRingPath(const char* fileName)
{
    const std::string home = homeDirectory();
    if (home.empty())
        return fileName;
    return (std::filesystem::path(home) / ".config" / fileName).lexically_normal().string();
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
