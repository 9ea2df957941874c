// SPDX-License-Identifier: GPL-3.0-or-later
// The service on a real JACK dummy server, with jack-test-client feeding PortAudio:in_* and
// recording PortAudio:out_*: capture through captureSink and chunk playback, sample-exact.
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace brisant {
namespace {

using testing::JackServerProcess;
using testing::LogCapture;
using nlohmann::json;
using namespace std::chrono_literals;

// jack-test-client as a child process: started with its feeds and recordings, stopped to read them.
class TestClient {
public:
    // The child's standard output becomes a pipe that waitConnected() reads, and each recorded
    // port gets a file of its own, whose path is kept so that stop() can read it back.
    TestClient(const std::vector<std::string>& feeds, const std::vector<std::string>& records)
    {
        // The process id keeps the files of test processes that run side by side apart. Later
        // tests in this process reuse the names, which works because stop() removes each file
        // after reading it.
        const std::string base = std::filesystem::temp_directory_path() / ("brisant-loopback-" + std::to_string(getpid()) + "-");
        std::vector<std::string> args{JACK_TEST_CLIENT, "--client", "tester", "--seconds", "60"};
        for (const auto& feed : feeds)
            args.insert(args.end(), {"--feed", feed});
        // paths grows in the order of records, and stop() returns the recordings in that same
        // order.
        for (const auto& port : records) {
            paths.push_back(base + port + ".f32");
            args.insert(args.end(), {"--record", port + "=" + paths.back()});
        }
        // posix_spawn takes a null-terminated array of mutable pointers. They point into the
        // strings of args, so args must be complete by now and stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int pipeEnds[2];
        EXPECT_EQ(pipe(pipeEnds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy of the write end closed, the pipe reaches its end when the child
        // exits. Otherwise fgets in waitConnected() would block on a client that died early
        // instead of letting it return false.
        close(pipeEnds[1]);
        output = fdopen(pipeEnds[0], "r");
    }
    ~TestClient() { stop(); }

    // Waits for "connected": the stream's ports exist and the signals run from now on.
    bool waitConnected()
    {
        char line[256];
        while (fgets(line, sizeof line, output))
            if (std::string(line) == "connected\n")
                return true;
        return false;
    }

    // Ends the client and returns one sample vector per recorded port. Waiting for the process
    // before opening the files means that it writes nothing more to them. A second call, such as
    // the destructor's after an explicit stop, finds pid at -1 and returns an empty list.
    std::vector<std::vector<float>> stop()
    {
        std::vector<std::vector<float>> recordings;
        if (pid <= 0)
            return recordings;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
        fclose(output);
        for (const auto& path : paths) {
            std::ifstream in(path, std::ios::binary);
            std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // The files hold raw floats in the machine's own byte order. The division drops an
            // incomplete last sample: 4098 bytes give 1024 floats.
            std::vector<float>& samples = recordings.emplace_back(bytes.size() / sizeof(float));
            std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
            std::filesystem::remove(path);
        }
        return recordings;
    }

private:
    pid_t pid = -1;
    FILE* output = nullptr;
    std::vector<std::string> paths;
};

// Polls every 10 ms and gives up after the timeout, so a condition that does not come true fails
// the test instead of hanging it. The condition is checked before the deadline, so one that
// already holds returns at once.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds timeout = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Frequency from zero crossings and the peak amplitude.
std::pair<double, float> measure(const float* samples, std::size_t count, double rate)
{
    std::size_t crossings = 0;
    float peak = 0;
    for (std::size_t i = 1; i < count; ++i) {
        // Zero counts as positive, so a sample of exactly 0 between a negative and a positive one
        // gives one crossing, not two.
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        peak = std::max(peak, std::fabs(samples[i]));
    }
    // A sine crosses zero twice per period. About 2000 crossings in 44100 samples at 44100 Hz are
    // 1000 periods in one second, hence 1000 Hz.
    return {crossings / 2.0 / (static_cast<double>(count) / rate), peak};
}

// Where needle starts in haystack, or -1.
long find(const std::vector<float>& haystack, const float* needle, std::size_t count)
{
    if (haystack.size() < count)
        return -1;
    for (std::size_t at = 0; at + count <= haystack.size(); ++at)
        if (std::equal(needle, needle + count, haystack.begin() + static_cast<long>(at)))
            return static_cast<long>(at);
    return -1;
}

// The rate is used for both the server and the profile. The frequency and amplitude are those of
// the signal fed to the channel that index selects.
struct CaptureCase {
    int rate;
    std::uint32_t channels;
    std::int32_t index;
    double frequency;
    float amplitude;
};

class AudioCaptureLoopback : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(AudioCaptureLoopback, SineArrivesAsClientRateBlocks)
{
    const CaptureCase c = GetParam();
    JackServerProcess server(c.rate);
    ASSERT_TRUE(server.ready);
    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    testing::freshConfig(json::object());
    AudioService audio(*uv_default_loop(), frontEnd, testing::audioSection());
    audio.profile.sampleRate = c.rate;
    audio.profile.inputChannelCount = c.channels;
    audio.profile.inputChannelIndex = c.index;

    // Room for 30 seconds of mono at 44100 Hz, well beyond the second and a half the test needs.
    // Once it is full, the sink copies nothing more.
    std::vector<float> captured(44100 * 30);
    std::atomic<std::size_t> fill{0};
    std::atomic<bool> wrongShape{false};
    // Set before the stream opens, because from then on the sink is called while this thread goes
    // on. That is why the counters it shares with the test are atomic.
    audio.captureSink = [&](const float* samples, unsigned long channels, unsigned long frames) {
        const std::size_t at = fill.load();
        // Whatever the server's rate and the number of opened channels, the sink must get one
        // channel in blocks of 512 frames.
        wrongShape = wrongShape || channels != 1 || frames != 512;
        const std::size_t n = std::min<std::size_t>(frames, captured.size() - at);
        std::copy_n(samples, n, captured.begin() + static_cast<long>(at));
        // Stored after the copy, so the samples below fill are complete when the test reads them.
        fill = at + n;
        return static_cast<int>(n);
    };
    ASSERT_TRUE(testing::openStream(audio));
    ASSERT_NE(audio.stream.handle, nullptr) << audio.statusText;

    // The two inputs differ in frequency and level. The case with index 1 must measure 1500 Hz at
    // 0.25, so picking the first channel or mixing both would fail.
    std::vector<std::string> feeds{"in_0=sine:1000:0.5"};
    if (c.channels == 2)
        feeds.push_back("in_1=sine:1500:0.25");
    TestClient client(feeds, {});
    ASSERT_TRUE(client.waitConnected());
    const std::size_t from = fill + 44100 / 2;  // past the connection and the converter's settling
    ASSERT_TRUE(waitFor([&] { return fill >= from + 44100; }));
    // The sink writes into locals of this test, so the stream is closed before they are read.
    audio.closeStream();
    client.stop();

    EXPECT_FALSE(wrongShape);
    // Over a window of one second each crossing counts for 0.5 Hz, so the tolerance of 2 Hz allows
    // four crossings more or less.
    const auto [frequency, peak] = measure(captured.data() + from, 44100, 44100.0);
    EXPECT_NEAR(frequency, c.frequency, 2.0);
    EXPECT_NEAR(peak, c.amplitude, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioCaptureLoopback,
                         ::testing::Values(CaptureCase{44100, 1, 0, 1000.0, 0.5f}, CaptureCase{48000, 1, 0, 1000.0, 0.5f},
                                           CaptureCase{48000, 2, 1, 1500.0, 0.25f}),
                         [](const ::testing::TestParamInfo<CaptureCase>& info) {
                             // The rate and index together make the names unique, as gtest
                             // requires: At44100Channel0, At48000Channel0 and At48000Channel1.
                             return "At" + std::to_string(info.param.rate) + "Channel" + std::to_string(info.param.index);
                         });

// The tests share one server for the whole suite, but each gets a fresh service with an open
// stream. Server and stream both run at 44100 Hz, so a chunk at that rate can be compared bit for
// bit.
class AudioPlaybackLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<JackServerProcess>(44100); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(server->ready);
        testing::freshConfig(json::object());
        audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
        ASSERT_TRUE(testing::openStream(*audio));
        ASSERT_NE(audio->stream.handle, nullptr) << audio->statusText;
    }
    void TearDown() override { audio.reset(); }

    // Non-zero values, so the chunk's first frame marks where it starts in a recording.
    static std::vector<float> noise(std::size_t frames, std::size_t channels)
    {
        // The fixed seed gives the same samples on each run. Magnitudes start at 0.05, so no
        // sample can be mistaken for silence.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> magnitude(0.05f, 0.5f);
        std::vector<float> samples(frames * channels);
        for (auto& sample : samples)
            sample = (random() & 1 ? 1.0f : -1.0f) * magnitude(random);
        return samples;
    }

    bool waitPlaybackEnd() { return waitFor([&] { return !audio->player.playing(); }); }

    static inline std::unique_ptr<JackServerProcess> server;
    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    std::unique_ptr<AudioService> audio;
};

TEST_F(AudioPlaybackLoopback, ChunkRangePlaysSampleExactIntoBothOutputs)
{
    const std::vector<float> stereo = noise(44100, 2);
    audio->onPlaybackUpdateBuffer(44100, 2, 44100, stereo.data(), true);
    TestClient client({}, {"out_0", "out_1"});
    ASSERT_TRUE(client.waitConnected());
    // The arguments are start and end in seconds: frames 11025 up to 22050, so 11025 frames are
    // played. The recorder is already connected, so the first of them is not missed.
    audio->onPlaybackPlay(0.25f, 0.5f);
    ASSERT_TRUE(waitPlaybackEnd());
    std::this_thread::sleep_for(300ms);  // the constant delay of the graph
    const auto recordings = client.stop();

    // The chunk is interleaved, so its left channel is every second sample. Both outputs are
    // compared with it.
    std::vector<float> left(44100);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = stereo[2 * i];
    for (const auto& recording : recordings) {
        const long at = find(recording, left.data() + 11025, 11025);
        ASSERT_GE(at, 0);
        // Everything before and after the range must be exactly zero, so a single extra frame at
        // either end fails the test.
        EXPECT_TRUE(std::all_of(recording.begin(), recording.begin() + at, [](float s) { return s == 0.0f; }));
        EXPECT_TRUE(std::all_of(recording.begin() + at + 11025, recording.end(), [](float s) { return s == 0.0f; }));
    }
}

TEST_F(AudioPlaybackLoopback, ChunkAtAnotherRatePlaysTheConvertedSamples)
{
    const std::vector<float> chunk = noise(48000, 1);
    audio->onPlaybackUpdateBuffer(48000, 1, 48000, chunk.data(), true);
    ASSERT_TRUE(testing::finishConversion(*audio));
    ASSERT_EQ(audio->player.playbackRate, 44100);
    // The reference is the player's own converted buffer, copied before playback, so this checks
    // the playing and not the quality of the conversion. Only playbackFrames of the buffer are
    // compared.
    const std::vector<float> converted(audio->player.playbackBuffer().data(), audio->player.playbackBuffer().data() + audio->player.playbackFrames);
    TestClient client({}, {"out_0", "out_1"});
    ASSERT_TRUE(client.waitConnected());
    audio->onPlaybackPlay(0.0f, 0.5f);
    ASSERT_TRUE(waitPlaybackEnd());
    std::this_thread::sleep_for(300ms);
    const auto recordings = client.stop();
    // The match leaves out the first 100 samples and runs to sample 22050, which is 0.5 s at the
    // converted rate.
    for (const auto& recording : recordings)
        EXPECT_GE(find(recording, converted.data() + 100, 22050 - 100), 0);
}

TEST_F(AudioPlaybackLoopback, SeekJumpsAndStopSilencesButKeepsThePosition)
{
    const std::vector<float> chunk = noise(44100 * 4, 1);
    audio->onPlaybackUpdateBuffer(44100 * 4, 1, 44100, chunk.data(), false);
    TestClient client({}, {"out_0"});
    ASSERT_TRUE(client.waitConnected());
    audio->onPlaybackPlay(0.0f, 4.0f);
    // Waiting for 4410 frames, a tenth of a second, leaves more than the 2048 frames that are
    // searched for later. The wait after the seek does the same beyond frame 132300.
    ASSERT_TRUE(waitFor([&] { return audio->player.position() > 4410; }));
    audio->onPlaybackSeek(3.0f);
    ASSERT_TRUE(waitFor([&] { return audio->player.position() > 3 * 44100 + 4410; }));
    audio->onPlaybackStop(-1.0f);
    const std::int32_t stoppedAt = audio->player.position();
    // The pause shows that the position stands still and also lets the last played frames reach
    // the recorder.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(audio->player.position(), stoppedAt);
    const auto recording = client.stop().at(0);

    const long start = find(recording, chunk.data(), 2048);
    const long jump = find(recording, chunk.data() + 3 * 44100, 2048);
    ASSERT_GE(start, 0);
    ASSERT_GT(jump, start);
    // Up to the jump the chunk plays contiguously; after the stop the output is silent.
    EXPECT_TRUE(std::equal(recording.begin() + start, recording.begin() + jump, chunk.begin()));
    // The position counts played frames, so it tells where the sound must end. Stopped at 137216,
    // for example, 137216 - 132300 = 4916 frames follow the jump.
    const long end = jump + (stoppedAt - 3 * 44100);
    EXPECT_TRUE(std::equal(recording.begin() + jump, recording.begin() + end, chunk.begin() + 3 * 44100));
    EXPECT_TRUE(std::all_of(recording.begin() + end, recording.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(AudioPlaybackLoopback, MonitoringAddsTheInputToEveryOutput)
{
    // A constant chunk makes the sum easy to read: 0.5 plus a sine of amplitude 0.25 swings
    // between 0.25 and 0.75.
    const std::vector<float> chunk(44100 * 4, 0.5f);
    audio->onPlaybackUpdateBuffer(44100 * 4, 1, 44100, chunk.data(), false);
    audio->stream.monitorEnabled = true;
    TestClient client({"in_0=sine:1000:0.25"}, {"out_0", "out_1"});
    ASSERT_TRUE(client.waitConnected());
    audio->onPlaybackPlay(0.0f, 4.0f);
    // A few periods past the second: the recorder hands on a period a little after it was played.
    ASSERT_TRUE(waitFor([&] { return audio->player.position() > 44100 + 4096; }));
    const auto recordings = client.stop();
    for (const auto& recording : recordings) {
        // Needed before stepping back 22050 samples from the end. That last half second lies
        // wholly within the playback, which is still running when the client stops.
        ASSERT_GT(recording.size(), 44100u);
        const auto [low, high] = std::minmax_element(recording.end() - 22050, recording.end());
        EXPECT_NEAR(*low, 0.25f, 0.001f);
        EXPECT_NEAR(*high, 0.75f, 0.001f);
    }
}

}  // namespace
}  // namespace brisant
