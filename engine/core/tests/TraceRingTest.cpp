// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/TraceRing.h"
#include "core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <sstream>
#include <vector>

namespace brisant {
namespace {

namespace fs = std::filesystem;

// Each test gets its own XDG_RUNTIME_DIR, so the rings land in a fresh folder (on tmpfs, as
// that folder is at a login).
class TraceRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folder.
        runtime = fs::path("/dev/shm") /
                  ("brisant-trace-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(runtime);
        fs::create_directories(runtime);
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        // A copy, because the setenv below may invalidate the pointer from getenv; nullopt keeps
        // an unset variable apart from an empty one.
        savedRuntime = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override
    {
        if (savedRuntime)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(runtime);
    }

    // The "Locked:" kilobytes of the mapping that starts at address, from /proc/self/smaps.
    static long lockedKilobytes(const void* address)
    {
        std::ifstream smaps("/proc/self/smaps");
        std::string line;
        bool inside = false;
        while (std::getline(smaps, line)) {
            std::istringstream fields(line);
            std::string first;
            fields >> first;
            // A mapping starts with a line such as 7f00-7f10 and its fields follow as "Name:
            // value". The test for the colon keeps a field name with a dash from passing as an
            // address range.
            if (const auto dash = first.find('-'); dash != std::string::npos && first.back() != ':') {
                inside = std::stoull(first.substr(0, dash), nullptr, 16) == reinterpret_cast<std::uintptr_t>(address);
                continue;
            }
            long kilobytes = 0;
            if (inside && first == "Locked:" && fields >> kilobytes)
                return kilobytes;
        }
        // No mapping starts at that address, which is not the same as 0, a mapping with nothing
        // locked.
        return -1;
    }

    // Reads the file through ordinary file calls, as another process would, not through the ring's
    // mapping. A missing file gives an empty vector, so check the size before reading at an
    // offset.
    static std::vector<std::uint8_t> fileBytes(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::uint64_t indexIn(const std::vector<std::uint8_t>& bytes, std::size_t recordSize)
    {
        std::uint64_t index = 0;
        std::memcpy(&index, bytes.data() + traceIndexOffset(recordSize), sizeof index);
        return index;
    }

    fs::path runtime;
    std::optional<std::string> savedRuntime;
};

TEST_F(TraceRingTest, CreatesAZeroedFileOfTheFullSizeReplacingAnOldOne)
{
    const fs::path file = runtime / "brisant-test-ring-fresh";
    std::ofstream(file) << "stale content of the wrong size";

    EXPECT_EQ(traceRingPath("brisant-test-ring-fresh"), file.string());
    TraceRing& ring = openTraceRing("brisant-test-ring-fresh", sizeof(PaCallbackRecord));
    ASSERT_NE(ring.base, nullptr);
    EXPECT_EQ(&openTraceRing("brisant-test-ring-fresh", sizeof(PaCallbackRecord)), &ring);

    const auto bytes = fileBytes(file);
    // 2048 records of 88 bytes make 180224, and the 8-byte index brings the file to 180232.
    ASSERT_EQ(bytes.size(), 180232u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    std::size_t filesInFolder = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path()))
        ++filesInFolder;
    EXPECT_EQ(filesInFolder, 1u) << "the temporary file must be gone";
}

TEST_F(TraceRingTest, WrapsAfter2048RecordsAndIsVisibleToOtherReaders)
{
    TraceRing& ring = openTraceRing("brisant-test-ring-wrap", sizeof(PaCallbackRecord));
    ASSERT_NE(ring.base, nullptr);
    // One more than the ring holds: record 2049 goes to slot 0 over record 1, while record 2048
    // stays in the last slot.
    for (std::uint64_t callback = 1; callback <= 2049; ++callback) {
        // beginRecordAs hands out the current slot and commitRecord moves the index on, so the
        // fields are filled between the two.
        auto* record = beginRecordAs<PaCallbackRecord>(ring);
        ASSERT_NE(record, nullptr);
        record->timeRealStart = traceNowMs();
        record->numFrames = callback;
        record->isPrefilling = callback % 2;
        record->timeRealEnd = traceNowMs();
        commitRecord(ring);
    }

    const auto bytes = fileBytes(runtime / "brisant-test-ring-wrap");
    ASSERT_EQ(bytes.size(), traceFileSize(sizeof(PaCallbackRecord)));
    // The stored index is the next slot, not a running count: 2049 commits leave 2049 - 2048 = 1.
    EXPECT_EQ(indexIn(bytes, sizeof(PaCallbackRecord)), 1u);
    PaCallbackRecord first{};
    PaCallbackRecord last{};
    std::memcpy(&first, bytes.data(), sizeof first);
    std::memcpy(&last, bytes.data() + 2047 * sizeof(PaCallbackRecord), sizeof last);
    EXPECT_EQ(first.numFrames, 2049u);
    EXPECT_EQ(first.isPrefilling, 1);
    EXPECT_EQ(last.numFrames, 2048u);
    EXPECT_GE(first.timeRealEnd, first.timeRealStart);
    // time() counts whole seconds, so the stamp in milliseconds is compared with 5 seconds of
    // room.
    EXPECT_NEAR(static_cast<double>(first.timeRealStart), static_cast<double>(std::time(nullptr)) * 1000.0, 5000.0);
    // Field offsets as readers see them.
    std::uint64_t numFrames = 0;
    // The offsets 40 and 80 are written out, so a change to the struct that moves a field fails
    // here instead of misleading a reader of the file.
    std::memcpy(&numFrames, bytes.data() + 40, sizeof numFrames);
    EXPECT_EQ(numFrames, 2049u);
    EXPECT_EQ(bytes[80], 1);
}

TEST_F(TraceRingTest, ARingThatCannotBeCreatedIsSimplyOff)
{
    // A folder where the file should be: no file can replace it.
    fs::create_directories(runtime / "brisant-test-ring-off" / "inside");
    TraceRing& ring = openTraceRing("brisant-test-ring-off", sizeof(WsSrcRecord));
    EXPECT_EQ(ring.base, nullptr);
    // With the ring off, a caller gets null from beginRecord and may still call commitRecord.
    EXPECT_EQ(beginRecord(ring), nullptr);
    commitRecord(ring);
}

TEST_F(TraceRingTest, TheFolderIsTheSessionsRuntimeFolderElseSharedMemory)
{
    std::ofstream(runtime / "a-file") << "not a folder";
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string folder;
    };
    // Of these values only the existing folder is used; the unset, empty, relative, missing and
    // plain-file ones fall back to /dev/shm.
    const Case cases[] = {
        {"set", runtime.string(), runtime.string()},
        {"unset", std::nullopt, "/dev/shm"},
        {"empty", "", "/dev/shm"},
        {"relative", "run/user", "/dev/shm"},
        {"missing", (runtime / "missing").string(), "/dev/shm"},
        {"a file", (runtime / "a-file").string(), "/dev/shm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value)
            ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(traceRingFolder(), c.folder);
        EXPECT_EQ(traceRingPath("com.quorvel.tarnel-debug-wssrc"), (fs::path(c.folder) / "com.quorvel.tarnel-debug-wssrc").string());
    }
}

TEST_F(TraceRingTest, EveryPageIsPresentAndLockedBeforeTheFirstRecord)
{
#ifdef BRISANT_SANITIZE
    GTEST_SKIP() << "a sanitizer's runtime makes mlock a no-op";
#endif
    TraceRing& ring = openTraceRing("brisant-test-ring-locked", sizeof(PaCallbackRecord));
    ASSERT_NE(ring.base, nullptr);
    // Rounded up to whole pages of 4096 bytes: 180232 bytes fill 44 pages and put the last 8 on a
    // 45th, so 180 kilobytes must be locked.
    const long pages = static_cast<long>((traceFileSize(sizeof(PaCallbackRecord)) + 4095) / 4096);
    EXPECT_EQ(lockedKilobytes(ring.base), pages * 4);
}

TEST_F(TraceRingTest, ARefusedLockIsLoggedOnceAndTheRingsWorkWithoutIt)
{
#ifdef BRISANT_SANITIZE
    GTEST_SKIP() << "a sanitizer's runtime makes mlock a no-op";
#endif
    // Without CAP_IPC_LOCK (which root has) and with no lockable memory, mlock is refused.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, capabilities), 0);
    // Capabilities come as 32-bit words, so the number picks first the word and then the bit. The
    // permitted set keeps the capability; the kernel looks at the effective set.
    capabilities[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, capabilities), 0);
    rlimit saved{};
    getrlimit(RLIMIT_MEMLOCK, &saved);
    rlimit none = saved;
    // Just the soft limit goes down: a process may raise it again up to the hard limit, which lets
    // the saved value come back without privilege.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);

    // Starts before the rings open, because the warning is written while they open.
    testing::LogCapture logs;
    TraceRing& first = openTraceRing("brisant-test-ring-unlocked-1", sizeof(WsSrcRecord));
    TraceRing& second = openTraceRing("brisant-test-ring-unlocked-2", sizeof(WsSinkRecord));
    // Put back before the checks, as a failing ASSERT would leave the test with the limit still at
    // 0.
    setrlimit(RLIMIT_MEMLOCK, &saved);

    ASSERT_NE(first.base, nullptr);
    ASSERT_NE(second.base, nullptr);
    EXPECT_EQ(lockedKilobytes(first.base), 0);
    auto* record = beginRecordAs<WsSrcRecord>(first);
    ASSERT_NE(record, nullptr);
    record->numFrames = 882;
    commitRecord(first);
    EXPECT_EQ(indexIn(fileBytes(runtime / "brisant-test-ring-unlocked-1"), sizeof(WsSrcRecord)), 1u);
    const std::string text = logs.text();
    EXPECT_NE(text.find("W|Trace rings are not locked in memory"), std::string::npos) << text;
    // The first and the last match are the same place when the text occurs once.
    EXPECT_EQ(text.find("Trace rings"), text.rfind("Trace rings")) << "one line for both rings";
}

}  // namespace
}  // namespace brisant
