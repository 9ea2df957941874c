#include "TraceRing.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace brisant {

// Keeps the view of a ring's file mapped for the rest of the process's life.
struct TraceRingMapping {
    std::unique_ptr<juce::MemoryMappedFile> view;
};

namespace {

std::mutex ringsLock;

std::map<std::string, TraceRing>& rings()
{
    static std::map<std::string, TraceRing> table;
    return table;
}

std::atomic_ref<std::uint64_t> writeIndex(TraceRing& ring)
{
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(ring.base + traceIndexOffset(ring.recordSize)));
}

// Readers in other processes may map the file at any time, so they must never see it half
// written: the zeros go to a temporary file beside it, which then replaces it in one rename.
bool writeZeroFile(const juce::File& target, std::size_t size)
{
    target.getParentDirectory().createDirectory();
    juce::TemporaryFile temp(target);
    {
        juce::FileOutputStream out(temp.getFile());
        if (out.failedToOpen() || !out.writeRepeatedByte(0, size))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return temp.overwriteTargetFileWithTemporary();
}

void createRing(TraceRing& ring, const char* fileName, std::size_t recordSize)
{
    const std::size_t size = traceFileSize(recordSize);
    const juce::File file(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(traceRingPath(fileName).c_str())));
    if (!writeZeroFile(file, size))
        return;

    auto view = std::make_unique<juce::MemoryMappedFile>(file, juce::Range<juce::int64>(0, static_cast<juce::int64>(size)),
                                                         juce::MemoryMappedFile::readWrite, false);
    if (view->getData() == nullptr || view->getSize() != size)
        return;

    ring.recordSize = recordSize;
    ring.base = static_cast<std::uint8_t*>(view->getData());
    ring.mapping = new TraceRingMapping{std::move(view)};
    std::memset(ring.base, 0, traceIndexOffset(recordSize));
    writeIndex(ring).store(0, std::memory_order_release);
}

}  // namespace

std::string traceRingPath(const char* fileName)
{
    const auto folder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    if (folder == juce::File())
        return fileName;
    return folder.getChildFile(juce::String::fromUTF8(fileName)).getFullPathName().toStdString();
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
