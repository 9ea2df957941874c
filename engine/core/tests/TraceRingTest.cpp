#include "core/TraceRing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace brisant {
namespace {

namespace fs = std::filesystem;

// Each test gets its own HOME, so the rings land in a fresh application-data folder.
class TraceRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = fs::temp_directory_path() /
               ("brisant-trace-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("HOME", savedHome.c_str(), 1);
        fs::remove_all(home);
    }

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

    fs::path home;
    std::string savedHome;
};

TEST_F(TraceRingTest, CreatesAZeroedFileOfTheFullSizeReplacingAnOldOne)
{
    const fs::path file = home / ".config" / "brisant-test-ring-fresh";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "stale content of the wrong size";

    EXPECT_EQ(traceRingPath("brisant-test-ring-fresh"), file.string());
    TraceRing& ring = openTraceRing("brisant-test-ring-fresh", sizeof(PaCallbackRecord));
    ASSERT_NE(ring.base, nullptr);
    EXPECT_EQ(&openTraceRing("brisant-test-ring-fresh", sizeof(PaCallbackRecord)), &ring);

    const auto bytes = fileBytes(file);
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
    for (std::uint64_t callback = 1; callback <= 2049; ++callback) {
        auto* record = beginRecordAs<PaCallbackRecord>(ring);
        ASSERT_NE(record, nullptr);
        record->timeRealStart = traceNowMs();
        record->numFrames = callback;
        record->isPrefilling = callback % 2;
        record->timeRealEnd = traceNowMs();
        commitRecord(ring);
    }

    const auto bytes = fileBytes(home / ".config" / "brisant-test-ring-wrap");
    ASSERT_EQ(bytes.size(), traceFileSize(sizeof(PaCallbackRecord)));
    EXPECT_EQ(indexIn(bytes, sizeof(PaCallbackRecord)), 1u);
    PaCallbackRecord first{};
    PaCallbackRecord last{};
    std::memcpy(&first, bytes.data(), sizeof first);
    std::memcpy(&last, bytes.data() + 2047 * sizeof(PaCallbackRecord), sizeof last);
    EXPECT_EQ(first.numFrames, 2049u);
    EXPECT_EQ(first.isPrefilling, 1);
    EXPECT_EQ(last.numFrames, 2048u);
    EXPECT_GE(first.timeRealEnd, first.timeRealStart);
    EXPECT_NEAR(static_cast<double>(first.timeRealStart), static_cast<double>(std::time(nullptr)) * 1000.0, 5000.0);
    // Field offsets as readers see them.
    std::uint64_t numFrames = 0;
    std::memcpy(&numFrames, bytes.data() + 40, sizeof numFrames);
    EXPECT_EQ(numFrames, 2049u);
    EXPECT_EQ(bytes[80], 1);
}

TEST_F(TraceRingTest, ARingThatCannotBeCreatedIsSimplyOff)
{
    // A file where the folder should be: nothing can be created inside it.
    std::ofstream(home / ".config") << "not a folder";
    TraceRing& ring = openTraceRing("brisant-test-ring-off", sizeof(WsSrcRecord));
    EXPECT_EQ(ring.base, nullptr);
    EXPECT_EQ(beginRecord(ring), nullptr);
    commitRecord(ring);
}

}  // namespace
}  // namespace brisant
