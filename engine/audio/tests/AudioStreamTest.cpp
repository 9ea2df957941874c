// SPDX-License-Identifier: GPL-3.0-or-later
// Driver, profile, selection and stream against a real JACK server with the dummy driver.
#include "audio/AudioService.h"
#include "audio/tests/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace brisant {
namespace {

using testing::JackServerProcess;
using testing::LogCapture;
using nlohmann::json;

// The name under which PortAudio lists its JACK host API.
constexpr const char* kJackApi = "JACK Audio Connection Kit";

// Sleeps between checks without running the event loop, so it suits only conditions that another
// thread brings about. What the loop has to do is awaited with testing::runLoopUntil instead.
template <typename Predicate>
bool waitFor(Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The tests share one server, so none of them may stop it. Those that kill or freeze a server
// start their own, outside this fixture.
class AudioStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<JackServerProcess>(44100); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override { ASSERT_TRUE(server->ready) << "jackd did not start"; }

    // Installs root as the whole configuration and builds a service on it. Each call points config
    // at the new configuration, so a test that makes several services checks the latest one.
    std::unique_ptr<AudioService> makeService(const json& root)
    {
        config = &testing::freshConfig(root);
        return std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
    }

    // Finds the index of the JACK server's device, or -1. The host API is compared as well,
    // because another API could list a device of the same name.
    static std::int32_t systemDevice(const AudioService& audio)
    {
        for (std::size_t i = 0; i < audio.catalogue.devices.size(); ++i)
            if (audio.catalogue.devices[i].name == "system" && audio.catalogue.hostApis[audio.catalogue.devices[i].hostApi].name == kJackApi)
                return static_cast<std::int32_t>(i);
        return -1;
    }

    static inline std::unique_ptr<JackServerProcess> server;
    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    // Not owned: it points at the configuration that testing::freshConfig handed out last.
    ConfigService* config = nullptr;
};

TEST_F(AudioStreamTest, MissingOrEmptySectionYieldsTheDefaultDevicesAndIsWrittenBack)
{
    // Four ways of having no settings: no section, a null one, an empty object and an empty array.
    // All must lead to the same default profile.
    for (const json& root : {json::object(), json{{"Audio", nullptr}}, json{{"Audio", json::object()}}, json{{"Audio", json::array()}}}) {
        SCOPED_TRACE(root.dump());
        auto audio = makeService(root);
        ASSERT_TRUE(audio->driverReady);
        const std::int32_t system = systemDevice(*audio);
        ASSERT_GE(system, 0);
        const AudioProfile& p = audio->profile;
        EXPECT_EQ(p.hostApiName, kJackApi);
        EXPECT_EQ(p.hostApiType, 12);
        EXPECT_EQ(p.inputDevice, system);
        EXPECT_EQ(p.outputDevice, system);
        EXPECT_EQ(p.inputChannelCount, 1u);
        EXPECT_EQ(p.outputChannelCount, 2u);
        EXPECT_EQ(p.sampleRate, 44100);
        EXPECT_EQ(p.framesPerBuffer, 512u);
        EXPECT_EQ(audio->selectedHostApi, audio->catalogue.devices[system].hostApi);
        // The selections are positions in the lists offered to the user, not values: buffer size
        // #4 is 512 frames and sample rate #0 is 44100 Hz.
        EXPECT_EQ(audio->selectedBufferSize, 4);
        EXPECT_EQ(audio->selectedSampleRate, 0);

        // Parsed from the file on disk and not taken from config->root, so this shows that the
        // profile was really written.
        std::ifstream file(config->path);
        const json written = json::parse(file);
        EXPECT_EQ(written["Audio"], toJson(p));
        EXPECT_EQ(written["Audio"].size(), 16u);
        // The number kinds must survive the way to the file: a frame count stays an unsigned
        // integer and a latency a floating-point number.
        EXPECT_TRUE(written["Audio"]["framesPerBuffer"].is_number_unsigned());
        EXPECT_TRUE(written["Audio"]["inputSuggestedLatency"].is_number_float());
        EXPECT_TRUE(logs.contains("info|Using config profile..."));
    }
}

// A section that names no device chose none: the default devices are taken, with what the section
// did choose, and stored.
TEST_F(AudioStreamTest, PartialSectionKeepsItsSettingsOnTheDefaultDevices)
{
    // The rate chosen here differs from the default of 44100, so keeping it is visible. The
    // unknown key disappears because the section is rewritten from the profile, which has no field
    // for it.
    auto audio = makeService({{"Audio", {{"sampleRate", 48000}, {"unknown", "ignored"}}}});
    EXPECT_EQ(audio->profile.sampleRate, 48000);
    EXPECT_EQ(audio->profile.inputDevice, systemDevice(*audio));
    EXPECT_EQ(audio->profile.outputDeviceName, "system");
    EXPECT_EQ(audio->selectedSampleRate, 1);
    EXPECT_FALSE(config->root["Audio"].contains("unknown"));
    EXPECT_EQ(config->root["Audio"], toJson(audio->profile));
}

// Without any device (PortAudio not initialised stands in for no card and no server) nothing is
// stored: the next start, or a retry, looks again.
TEST_F(AudioStreamTest, AProfileWithoutDevicesIsNeverStored)
{
    auto audio = makeService(json::object());
    // The service has already stored a profile with devices when it was built. The driver is
    // therefore taken down and the section erased first, so that anything found there later comes
    // from the calls below.
    audio->terminateDriver();
    config->root.erase("Audio");
    audio->loadProfile();
    EXPECT_EQ(audio->profile.inputDevice, -1);
    EXPECT_FALSE(config->root.contains("Audio"));
    // An explicit save must hold back as well, not just the one that goes with loading.
    audio->saveProfile();
    EXPECT_FALSE(config->root.contains("Audio"));
}

TEST_F(AudioStreamTest, MalformedSectionFallsBackToTheDefaultProfileAndIsRewritten)
{
    // Two sections are objects with a field of the wrong type, and two are no objects at all. The
    // JSON library reads a braced list of key and value pairs as an object, so the first two
    // become objects while json{1, 2} is an array.
    const json sections[] = {json{{"sampleRate", "fast"}}, json{{"inputDeviceName", 5}}, json(5), json{1, 2}};
    for (const json& section : sections) {
        SCOPED_TRACE(section.dump());
        auto audio = makeService({{"Audio", section}});
        // rfind with position 0 tests only for the prefix, because the text after it differs from
        // case to case.
        EXPECT_EQ(audio->statusText.rfind("加载配置文件失败: ", 0), 0u) << audio->statusText;
        EXPECT_TRUE(logs.contains("error|Fail to load config: "));
        EXPECT_TRUE(logs.contains("info|Using default profile..."));
        EXPECT_EQ(audio->profile.inputDevice, systemDevice(*audio));
        // Unlike a section whose devices are merely absent, an unreadable one is overwritten with
        // the profile now in use.
        EXPECT_EQ(config->root["Audio"], toJson(audio->profile));
    }
}

// Stored devices are found by name wherever their indices moved. Devices that are not there
// (another machine, a card unplugged, a server's other names): the default devices stand in for
// this run, and the user's choice stays stored for when they come back. An index is never trusted
// over a name.
TEST_F(AudioStreamTest, StoredDevicesAreFoundByNameOrStandInForThisRunOnly)
{
    struct Case {
        const char* name;
        std::int32_t hostApiType;
        std::int32_t index;
        const char* input;
        const char* output;
        bool fallback;
    };
    // In the first case the names are right and the index 17 is wrong, so the devices must be
    // found by name. In the second the names are wrong, and index 0 must not be used in their
    // place.
    const Case cases[] = {
        {"indices moved", AudioProfile{}.hostApiType, 17, "system", "system", false},
        {"names not there", 12, 0, "Brisant Test Source", "gone", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioProfile stored;
        stored.hostApiType = c.hostApiType;
        stored.inputDevice = c.index;
        stored.inputDeviceName = c.input;
        stored.inputChannelCount = 1;
        stored.outputDevice = c.index;
        stored.outputDeviceName = c.output;
        stored.outputChannelCount = 2;
        auto audio = makeService({{"Audio", toJson(stored)}});
        const std::int32_t system = systemDevice(*audio);
        EXPECT_EQ(audio->usingFallback, c.fallback);
        EXPECT_EQ(audio->profile.inputDevice, system);
        EXPECT_EQ(audio->selectedInputDevice, system);
        EXPECT_EQ(audio->profile.outputDevice, system);
        ASSERT_TRUE(testing::openStream(*audio));
        EXPECT_NE(audio->stream.handle, nullptr) << audio->statusText;
        audio->reinitialize();
        ASSERT_TRUE(testing::settle(*audio));
        if (c.fallback) {
            EXPECT_TRUE(logs.contains(fmt::format("warning|The stored audio devices (input \"{}\", output \"{}\") are not "
                                                  "available; using the default devices for this run",
                                                  c.input, c.output)));
            // The profile in use names the default devices, yet the section still holds exactly
            // what was stored. When the names were found, the corrected index is written back
            // instead.
            EXPECT_EQ(config->root["Audio"], toJson(stored));
        } else {
            EXPECT_EQ(config->root["Audio"]["inputDevice"], system);
        }
    }
}

TEST_F(AudioStreamTest, OpenStreamRecordsTheStreamAndItsStatus)
{
    auto audio = makeService(json::object());
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_NE(audio->stream.handle, nullptr);
    EXPECT_EQ(audio->statusText, "音频流正常，1声道输入，2声道输出");
    EXPECT_EQ(audio->stream.inputChannels, 1);
    EXPECT_EQ(audio->stream.outputChannels, 2);
    EXPECT_EQ(audio->stream.sampleRate, 44100);
    EXPECT_GT(audio->stream.outputLatency, 0);
    ASSERT_NE(audio->stream.captureResampler, nullptr);
    // The sink is served at 44100 Hz, the rate of this stream, so the capture side has nothing to
    // convert. The playback side likewise starts without a conversion.
    EXPECT_TRUE(audio->stream.captureResampler->passThrough);
    ASSERT_NE(audio->stream.playbackResampler, nullptr);
    EXPECT_EQ(audio->stream.playbackResampler->channels, 2u);
    EXPECT_FALSE(audio->stream.playbackResampler->converting());
    EXPECT_EQ(json::parse(audio->statusJson())["inputDeviceName"], "system");

    // The callback runs: the capture path delivers blocks of framesPerBuffer frames.
    std::atomic<int> blocks{0};
    // The running callback uses the sink, so the stream is closed before the sink is replaced and
    // opened again afterwards.
    audio->closeStream();
    audio->captureSink = [&](const float*, unsigned long channels, unsigned long frames) {
        // Only blocks of the expected shape are counted, so wrong ones make the wait below run
        // out.
        blocks += channels == 1 && frames == 512;
        return static_cast<int>(frames);
    };
    ASSERT_TRUE(testing::openStream(*audio));
    // The start-up open said nothing (no front-end can be connected yet); the close and the
    // reopen each sent the status as it then was, from the loop.
    ASSERT_TRUE(testing::runLoopUntil([&] { return frontEnd.audioStatuses().size() >= 2; }));
    // Entry 0 belongs to the close and entry 1 to the reopen, which is the state the service is in
    // now.
    EXPECT_EQ(frontEnd.audioStatuses()[1], audio->statusJson());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocks < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(blocks, 3);
    audio->closeStream();
    EXPECT_EQ(audio->stream.handle, nullptr);
    ASSERT_TRUE(testing::runLoopUntil([&] { return frontEnd.audioStatuses().size() >= 3; }));
    // The exact count shows that the last close sent one status and not several.
    EXPECT_EQ(frontEnd.audioStatuses().size(), 3u);
    EXPECT_EQ(frontEnd.audioStatuses()[2], audio->statusJson());
}

TEST_F(AudioStreamTest, StreamFailuresOnlySetTheStatusText)
{
    auto audio = makeService(json::object());
    // Each case starts again from this working profile, so the changes do not add up.
    const AudioProfile good = audio->profile;
    struct Case {
        const char* name;
        void (*change)(AudioProfile&);
        const char* status;
    };
    // The texts after the prefix are PortAudio's own error messages. The last case does not get
    // that far: an input device of -1 and an output with zero channels leave nothing to open,
    // which the service reports in its own words.
    const Case cases[] = {
        {"no rate", [](AudioProfile& p) { p.sampleRate = 0; }, "打开音频流失败: Invalid sample rate"},
        {"no buffer", [](AudioProfile& p) { p.framesPerBuffer = 0; }, "打开音频流失败: Buffer too small"},
        {"huge buffer", [](AudioProfile& p) { p.framesPerBuffer = 4000000000u; }, "打开音频流失败: Buffer too big"},
        {"device gone", [](AudioProfile& p) { p.outputDevice = 40; }, "打开音频流失败: Invalid device"},
        {"16-bit samples", [](AudioProfile& p) { p.inputSampleFormat = 8; }, "打开音频流失败: Sample format not supported"},
        {"neither side", [](AudioProfile& p) { p.inputDevice = -1; p.outputChannelCount = 0; },
         "音频流无效，输入输出设备均无效，无法启动音频流"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio->profile = good;
        c.change(audio->profile);
        // True here means that the attempt has come to an end, not that a stream runs. The empty
        // handle is what shows the failure.
        ASSERT_TRUE(testing::openStream(*audio));
        EXPECT_EQ(audio->stream.handle, nullptr);
        EXPECT_EQ(audio->statusText, c.status);
        // A failed open must leave no converter of the attempt behind.
        EXPECT_EQ(audio->stream.captureResampler, nullptr);
    }
    EXPECT_TRUE(logs.contains("error|Failed to open the audio stream: Invalid device"));
    EXPECT_TRUE(logs.contains("error|No audio device to open: neither the input nor the output is available"));
}

// A JACK client cannot choose its rate: a stream opens at the server's, said in one line, and the
// profile keeps the rate the user chose.
TEST_F(AudioStreamTest, ARateTheJackServerRefusesOpensAtTheServersRate)
{
    auto audio = makeService(json::object());
    // Entry #1 of the list is 48000 Hz, while the server of this fixture runs at 44100 Hz.
    audio->selectSampleRate(1);
    ASSERT_TRUE(testing::settle(*audio));
    ASSERT_NE(audio->stream.handle, nullptr) << audio->statusText;
    EXPECT_EQ(audio->statusText, "音频流正常，1声道输入，2声道输出");
    // The stream carries the rate it really runs at and the profile the one that was chosen. Code
    // that deals with the audio itself has to use the stream's.
    EXPECT_EQ(audio->stream.sampleRate, 44100);
    EXPECT_EQ(audio->profile.sampleRate, 48000);
    EXPECT_EQ(logs.count("info|The JACK server runs at 44100 Hz, not at the profile's 48000 Hz: opening the stream at 44100 Hz"), 1u);
    EXPECT_EQ(config->root["Audio"]["sampleRate"], 48000);
}

// A latency the user or the configuration chose stays when the device changes; one the engine
// chose is chosen afresh for the new device.
TEST_F(AudioStreamTest, AChosenLatencyStaysWhenTheDeviceChanges)
{
    auto audio = makeService(json::object());
    const std::int32_t system = systemDevice(*audio);
    // The second argument asks for the input side. A latency equal to this value counts as the
    // engine's own choice, so picking the device again sets it afresh and ends at the same number.
    const double automatic = audio->catalogue.automaticLatency(system, true);
    EXPECT_DOUBLE_EQ(audio->profile.inputSuggestedLatency, automatic);
    audio->selectInputDevice(system);
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_DOUBLE_EQ(audio->profile.inputSuggestedLatency, automatic);

    // Written straight into the profile, these stand for chosen values. The two sides differ, so
    // mixing them up would show in the checks below.
    audio->profile.inputSuggestedLatency = 0.05;
    audio->profile.outputSuggestedLatency = 0.04;
    audio->selectInputDevice(system);
    ASSERT_TRUE(testing::settle(*audio));
    audio->selectOutputDevice(system);
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_DOUBLE_EQ(audio->profile.inputSuggestedLatency, 0.05);
    EXPECT_DOUBLE_EQ(audio->profile.outputSuggestedLatency, 0.04);
    EXPECT_EQ(config->root["Audio"]["inputSuggestedLatency"], 0.05);
}

// The panel's latency is both sides' and stays stored; an ALSA plugin device never gets less than
// its floor, whatever the user picks.
TEST_F(AudioStreamTest, APickedLatencyIsBothSidesAndNoLowerThanTheFloor)
{
    auto audio = makeService(json::object());
    ASSERT_TRUE(testing::openStream(*audio));
    // The value -1 means that no entry of the latency list matches the profile.
    EXPECT_EQ(audio->selectedLatency, -1);  // the device's own latency is none of the listed ones
    audio->selectLatency(1);
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_TRUE(logs.contains("debug|Selecting Latency #1: 0.01 s"));
    EXPECT_NE(audio->stream.handle, nullptr) << audio->statusText;
    EXPECT_EQ(audio->selectedLatency, 1);
    EXPECT_EQ(config->root["Audio"]["inputSuggestedLatency"], 0.01);
    EXPECT_EQ(config->root["Audio"]["outputSuggestedLatency"], 0.01);

    // What is found here depends on the machine, so the expected floor is worked out for each
    // device. A device that is no ALSA plugin keeps 0.005, while a plugin is raised to its floor
    // if that is higher. At 0.08 the request lies above the floor and comes back unchanged for
    // both kinds.
    const auto& devices = audio->catalogue.devices;
    for (std::int32_t device = 0; device < static_cast<std::int32_t>(devices.size()); ++device) {
        SCOPED_TRACE(devices[static_cast<std::size_t>(device)].name);
        const double floor = audio->catalogue.isAlsaPlugin(device) ? DeviceCatalogue::kAlsaPluginLatency : 0.0;
        EXPECT_DOUBLE_EQ(audio->catalogue.floored(0.005, device), std::max(0.005, floor));
        EXPECT_DOUBLE_EQ(audio->catalogue.floored(0.08, device), 0.08);
    }
}

TEST_F(AudioStreamTest, OutputOnlyProfileOpensAnOutputOnlyStream)
{
    auto audio = makeService(json::object());
    // The profile still asks for one input channel, but without a device the stream opens none and
    // builds no capture converter.
    audio->profile.inputDevice = -1;
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_NE(audio->stream.handle, nullptr);
    EXPECT_EQ(audio->statusText, "音频流正常，0声道输入，2声道输出");
    EXPECT_EQ(audio->stream.captureResampler, nullptr);
}

TEST_F(AudioStreamTest, AsioLatenciesAreLimitedToTheBufferDuration)
{
    auto audio = makeService(json::object());
    // Only the name is changed, since the limit depends on it and can be checked without such a
    // driver. Whether a stream then opens is left unchecked.
    audio->profile.hostApiName = "ASIO";
    audio->profile.framesPerBuffer = 256;
    audio->profile.sampleRate = 48000;
    audio->profile.inputSuggestedLatency = 0.02;
    audio->profile.outputSuggestedLatency = 0.001;
    ASSERT_TRUE(testing::openStream(*audio));
    // The limit is the buffer less two frames: (256 - 2) / 48000 is about 0.0053 s, so 0.02 is cut
    // down to it. The output's 0.001 is already below and stays. The profile itself is changed,
    // not just the parameters of the stream.
    EXPECT_DOUBLE_EQ(audio->profile.inputSuggestedLatency, 254.0 / 48000.0);
    EXPECT_DOUBLE_EQ(audio->profile.outputSuggestedLatency, 0.001);
}

TEST_F(AudioStreamTest, InvalidSelectionsWarnAndLeaveTheStreamAlone)
{
    auto audio = makeService(json::object());
    ASSERT_TRUE(testing::openStream(*audio));
    // Comparing this address after each refused selection shows that the stream was not replaced
    // by another.
    const BackendStream* open = audio->stream.handle.get();
    const AudioProfile before = audio->profile;
    // The size of a list is the first index past its end, so these two counts serve as invalid
    // selections.
    const auto devices = static_cast<std::int32_t>(audio->catalogue.devices.size());
    const auto apis = static_cast<std::int32_t>(audio->catalogue.hostApis.size());
    struct Case {
        std::function<void()> select;
        std::string warning;
    };
    std::vector<Case> cases{
        {[&] { audio->selectHostApi(-1); }, "Host API #-1 is not available."},
        {[&] { audio->selectHostApi(apis); }, fmt::format("Host API #{} is not available.", apis)},
        {[&] { audio->selectInputDevice(devices); }, fmt::format("Input device #{} is not available.", devices)},
        {[&] { audio->selectOutputDevice(-1); }, "Output device #-1 is not available."},
        {[&] { audio->selectBufferSize(8); }, "Buffer Size #8 is not available."},
        {[&] { audio->selectSampleRate(2); }, "Sample Rate #2 is not available."},
        {[&] { audio->selectLatency(6); }, "Latency #6 is not available."},
        {[&] { audio->selectLatency(-1); }, "Latency #-1 is not available."},
        {[&] { audio->selectInputChannel(2); }, "Current Input Device does not have channel #2"},
        {[&] { audio->selectInputChannel(-1); }, "Current Input Device does not have channel #-1"},
    };
    // A host API that is listed but has no devices must be refused just like an index out of
    // range. Which ones those are depends on the machine.
    for (std::int32_t i = 0; i < apis; ++i)
        if (audio->catalogue.hostApis[i].deviceCount == 0)
            cases.push_back({[&, i] { audio->selectHostApi(i); }, fmt::format("Host API #{} is not available.", i)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        c.select();
        EXPECT_TRUE(logs.contains("warning|" + c.warning));
        EXPECT_EQ(audio->stream.handle.get(), open);
        EXPECT_EQ(toJson(audio->profile), toJson(before));
    }
    // Channel 0 would be valid for the device in use. With no input device selected, it must be
    // refused too, with a warning of its own.
    audio->selectedInputDevice = -1;
    audio->selectInputChannel(0);
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_TRUE(logs.contains("warning|Current Input Device is Invalid"));
    EXPECT_EQ(audio->stream.handle.get(), open);
}

TEST_F(AudioStreamTest, SelectionsRebuildStoreAndReopen)
{
    auto audio = makeService(json::object());
    ASSERT_TRUE(testing::openStream(*audio));
    const std::int32_t system = systemDevice(*audio);

    // Channels count from 0, so reaching index 1 takes a stream of two channels. The buffer size
    // is not touched by this selection and stays at 512.
    audio->selectInputChannel(1);  // the stream opens two channels to reach the second
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_EQ(audio->profile.inputChannelCount, 2u);
    EXPECT_EQ(audio->profile.inputChannelIndex, 1);
    EXPECT_EQ(audio->profile.framesPerBuffer, 512u);
    EXPECT_EQ(audio->stream.inputChannels, 2);
    EXPECT_EQ(audio->stream.inputChannelIndex, 1);
    EXPECT_EQ(audio->statusText, "音频流正常，2声道输入，2声道输出");
    EXPECT_EQ(config->root["Audio"]["inputChannelIndex"], 1);

    audio->selectOutputDevice(system);  // the input channel stays, the buffer falls back to 256
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_TRUE(logs.contains("debug|Selecting Output Device #" + std::to_string(system) + ": system"));
    EXPECT_EQ(audio->profile.inputChannelIndex, 1);
    EXPECT_EQ(audio->profile.framesPerBuffer, 256u);
    ASSERT_NE(audio->stream.handle, nullptr);

    // Choosing an input device starts again at its first channel and opens just one, even when it
    // is the same device. Choosing the output device above left the channel alone.
    audio->selectInputDevice(system);

    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_EQ(audio->profile.inputChannelIndex, 0);
    EXPECT_EQ(audio->profile.inputChannelCount, 1u);

    // Moves the buffer away from 256, so that the host API selection further down visibly sets it
    // back.
    audio->selectBufferSize(1);

    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_TRUE(logs.contains("debug|Selecting Buffer Size #1: 64"));
    EXPECT_EQ(audio->profile.framesPerBuffer, 64u);
    ASSERT_NE(audio->stream.handle, nullptr);

    // The profile now holds 48000 Hz, although the stream stays at 44100 Hz.
    audio->selectSampleRate(1);  // the server runs at 44100 only, and so does the stream
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_TRUE(logs.contains("debug|Selecting Sample Rate #1: 48000"));
    EXPECT_EQ(audio->stream.sampleRate, 44100);

    // Selecting a host API builds the profile anew, even for the API already in use: the rate goes
    // from 48000 back to 44100 and the buffer from 64 to 256 frames.
    audio->selectHostApi(audio->catalogue.devices[system].hostApi);

    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_EQ(audio->profile.sampleRate, 44100);
    EXPECT_EQ(audio->profile.framesPerBuffer, 256u);
    EXPECT_NE(audio->stream.handle, nullptr);
    // After the whole chain of selections the stored section must match the profile in each field.
    EXPECT_EQ(config->root["Audio"], toJson(audio->profile));
}

TEST_F(AudioStreamTest, ChannelIndexBeyondTheStoredChannelCountOpensEnoughChannels)
{
    auto audio = makeService(json::object());
    // The default profile asks for a single channel, so index 1 lies outside it. The open must
    // raise the number to index + 1 = 2 and not fall back to channel 0.
    audio->profile.inputChannelIndex = 1;
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_NE(audio->stream.handle, nullptr);
    EXPECT_EQ(audio->stream.inputChannels, 2);
    EXPECT_EQ(audio->stream.inputChannelIndex, 1);
}

TEST_F(AudioStreamTest, ReinitializeFindsTheDevicesAgainAndReopens)
{
    auto audio = makeService(json::object());
    ASSERT_TRUE(testing::openStream(*audio));
    // Set by hand to stand for a reported device change, which reinitialize() has to clear.
    audio->deviceChanged = true;
    audio->reinitialize();
    ASSERT_TRUE(testing::settle(*audio));
    EXPECT_TRUE(audio->driverReady);
    EXPECT_NE(audio->stream.handle, nullptr);
    EXPECT_FALSE(audio->deviceChanged);
    EXPECT_EQ(audio->statusText, "音频流正常，1声道输入，2声道输出");
}

TEST_F(AudioStreamTest, OpeningAtAnotherRateReconvertsThePlaybackBuffer)
{
    auto audio = makeService(json::object());
    // With no stream open, the service takes the profile's rate as the one to play at. The chunk
    // has that same rate, so it is stored without conversion.
    audio->profile.sampleRate = 48000;
    std::vector<float> chunk(48000, 0.25f);
    audio->onPlaybackUpdateBuffer(48000, 1, 48000, chunk.data(), false);
    ASSERT_EQ(audio->player.playbackRate, 48000);
    audio->onPlaybackPlay(0.0f, 1.0f);  // no stream runs yet: the range is in 48000 Hz frames
    // The stream now opens at a rate other than the buffer's, which must start a conversion of
    // what is already loaded.
    audio->profile.sampleRate = 44100;
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_NE(audio->stream.handle, nullptr);
    EXPECT_TRUE(logs.contains("warning|Sample Rate Mismatch: 48000 != 44100"));
    ASSERT_TRUE(testing::finishConversion(*audio));
    EXPECT_EQ(audio->player.playbackRate, 44100);
    // One second of 48000 frames becomes 48000 * 44100 / 48000 = 44100 frames, and the buffer has
    // room for one more. How many of them hold sound is playbackFrames, which may differ by a few.
    EXPECT_EQ(audio->player.playbackBuffer().frames, 44101);
    EXPECT_NEAR(audio->player.playbackFrames, 44100, 10);
    // The range was set as 48000 frames and must be scaled along with the samples, as its old end
    // would lie some 3900 frames past the converted ones.
    EXPECT_LE(audio->player.endFrame(), audio->player.playbackFrames);
    // The playback started before the stream existed now runs on it and must come to its end by
    // itself.
    ASSERT_TRUE(waitFor([&] { return !audio->player.playing(); }));
}

TEST_F(AudioStreamTest, TerminatedDriverLeavesEmptyListsAndNoStream)
{
    auto audio = makeService(json::object());
    ASSERT_TRUE(testing::openStream(*audio));
    // Taking down the driver closes the running stream and empties the device list without a
    // separate closeStream().
    audio->terminateDriver();
    EXPECT_FALSE(audio->driverReady);
    EXPECT_EQ(audio->stream.handle, nullptr);
    EXPECT_TRUE(audio->catalogue.devices.empty());
    // Asking for the devices without a driver must log an error and leave the lists empty, and a
    // default profile made from them names no input device.
    audio->refreshDevices();
    EXPECT_TRUE(audio->catalogue.hostApis.empty());
    EXPECT_EQ(audio->makeDefaultProfile().inputDevice, -1);
    EXPECT_TRUE(logs.contains("error|Fail to Get Host Api Info"));
    ASSERT_TRUE(testing::openStream(*audio));
    EXPECT_EQ(audio->stream.handle, nullptr);
}

// A server that dies under the running stream: its client is never called into again, and the
// service's shutdown is bounded.
TEST(AudioServerLoss, ShutdownIsBoundedWhenTheServerDiesUnderTheStream)
{
    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    // Held by pointer, so that the server can be ended in the middle of the test while the service
    // lives on.
    auto server = std::make_unique<JackServerProcess>(44100);
    ASSERT_TRUE(server->ready);
    testing::freshConfig(json::object());
    auto audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_NE(audio->stream.handle, nullptr);
    server.reset();

    // The loop's stream watch sees the callbacks stop and says so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The watch runs on the event loop, so the loop has to be turned here. Merely sleeping would
    // leave the loss unnoticed.
    while (audio->stream.started() && std::chrono::steady_clock::now() < deadline) {
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(audio->stream.started());
    EXPECT_EQ(audio->statusText, "音频流中断，音频设备或音频服务无响应，正在尝试重新打开");
    EXPECT_TRUE(logs.contains("warning|The audio stream stopped delivering audio"));
    // The front-end hears it, and the capture tick learns that no audio comes.
    EXPECT_TRUE(audio->streamLost());
    ASSERT_TRUE(testing::runLoopUntil([&] { return !frontEnd.audioStatuses().empty(); }));
    EXPECT_EQ(json::parse(frontEnd.audioStatuses().back())["status"], "音频流中断，音频设备或音频服务无响应，正在尝试重新打开");

    // Fetched while the service still exists. This shared copy keeps the gate usable for the call
    // made after the service is gone.
    const std::shared_ptr<CallbackGate> gate = audio->callbackGate();
    // Destroyed on another thread, so that this one can wait with a time limit and report a
    // shutdown that takes too long.
    auto destroyed = std::async(std::launch::async, [&] { audio.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // The stream left behind may still call back: it finds the gate, which outlives the service,
    // closed, and reaches nothing of what the service owned.
    EXPECT_TRUE(gate->isClosed());
    // Room for 512 interleaved stereo frames, filled with 1.0. A value still at 1.0 after the call
    // shows that the closed gate turned the callback away before it wrote any output, silence
    // included.
    std::vector<float> output(2 * 512, 1.0f);
    AudioService::gatedCallback(nullptr, output.data(), 512, CallbackTime{}, 0, gate.get());
    EXPECT_EQ(output[0], 1.0f);
}

// A server that dies (SIGKILL) or quits (SIGTERM) under the running stream and comes back: the
// stream is reported lost, the backend lets go of it, and the retry opens on the new server by
// itself; audio is captured again and the front-end hears both changes.
TEST(AudioServerLoss, TheStreamResumesWhenTheServerComesBack)
{
    // The loop's clock stood still since the last test ran it: the open's time limit counts from now.
    uv_update_time(uv_default_loop());
    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    JackServerProcess server(44100);
    ASSERT_TRUE(server.ready);
    testing::freshConfig(json::object());
    auto audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
    std::atomic<std::uint64_t> captured{0};
    audio->captureSink = [&](const float*, unsigned long, unsigned long frames) {
        captured += frames;
        return static_cast<int>(frames);
    };
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_TRUE(audio->stream.started()) << audio->statusText;
    // Takes the present count and waits for 44100 more frames, a second of audio. Because the
    // count is taken on each call, frames captured before a server loss do not pass for new ones.
    const auto audioFlows = [&] {
        const std::uint64_t before = captured.load();
        return testing::runLoopUntil([&] { return captured.load() >= before + 44100; });
    };

    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_TRUE(audioFlows());
        // The check just above has shown audio flowing, so the loss that follows is caused by this
        // signal.
        server.stop(signal);
        ASSERT_TRUE(testing::runLoopUntil([&] { return audio->streamLost(); }));
        EXPECT_EQ(audio->statusText, "音频流中断，音频设备或音频服务无响应，正在尝试重新打开");
        // The backend gave the stream up: nothing of it is left for the retry to wait for.
        ASSERT_TRUE(testing::runLoopUntil([&] { return !audio->stream.busy(); }));

        server.start();
        ASSERT_TRUE(server.ready);
        // The test does not call openStream() again: the stream has to come back through the retry
        // on the loop alone.
        ASSERT_TRUE(testing::runLoopUntil([&] { return audio->stream.started(); })) << audio->statusText;
        EXPECT_FALSE(audio->streamLost());
        EXPECT_EQ(audio->statusText, "音频流正常，1声道输入，2声道输出");
        // Older statuses remain in the list, so the last one counts. It may arrive a few turns of
        // the loop after the stream has started.
        ASSERT_TRUE(testing::runLoopUntil([&] {
            const auto statuses = frontEnd.audioStatuses();
            return !statuses.empty() && json::parse(statuses.back())["status"] == "音频流正常，1声道输入，2声道输出";
        }));
    }
    EXPECT_TRUE(audioFlows());
    // One line for each of the two signals, so the message is not repeated while the service is
    // still retrying.
    EXPECT_EQ(logs.count("info|The audio stream is back"), 2u);
    EXPECT_FALSE(logs.contains("The audio stream did not stop within"));

    const auto before = std::chrono::steady_clock::now();
    audio.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// Runs the loop for a while, as the engine does, and says how long its longest turn took.
std::chrono::milliseconds runLoopFor(std::chrono::milliseconds duration, const std::function<bool()>& until = {})
{
    // Only the call into the loop is timed, not the sleep between turns. UV_RUN_NOWAIT does not
    // wait for events, so a long turn means that some callback blocked. The result stays 0 if
    // until holds from the start.
    std::chrono::milliseconds longest{0};
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end && !(until && until())) {
        const auto before = std::chrono::steady_clock::now();
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return longest;
}

// A server that hangs while the stream opens: the loop goes on, the open is given up after its
// time limit with a status and one log line, and the stream comes back once the server answers.
// A shutdown during such an open is not held up by it.
TEST(AudioServerHang, AnOpenThatHangsNeitherBlocksTheLoopNorTheShutdown)
{
    LogCapture logs;
    testing::RecordingClientOut frontEnd;
    JackServerProcess server(44100);
    ASSERT_TRUE(server.ready);
    testing::freshConfig(json::object());
    auto audio = std::make_unique<AudioService>(*uv_default_loop(), frontEnd, testing::audioSection());
    ASSERT_TRUE(testing::openStream(*audio));
    ASSERT_TRUE(audio->stream.started()) << audio->statusText;
    // The first open proved that the server works. Closing it makes the next open begin anew,
    // against the frozen server.
    audio->closeStream();

    server.freeze();
    audio->openStream();
    // openStream() returns while the open is still under way, even though the server does not
    // answer.
    EXPECT_TRUE(audio->stream.opening());
    // The 10 seconds leave ample time beyond the open's limit of 4 s, and the wait ends as soon as
    // the attempt is given up.
    const auto longest = runLoopFor(std::chrono::seconds(10), [&] { return !audio->stream.opening(); });
    EXPECT_FALSE(audio->stream.opening());
    // The hang itself lasts about 4 s, so a single turn that waited for it would exceed these 2 s.
    EXPECT_LT(longest, std::chrono::seconds(2));
    EXPECT_EQ(audio->statusText.rfind("打开音频流失败: 音频流未能在4秒内", 0), 0u) << audio->statusText;
    // The open can get stuck while opening or while starting, and each has its own message. The
    // sum must be 1: one of them, logged once.
    EXPECT_EQ(logs.count("error|The audio stream did not open within 4 s") +
                  logs.count("error|The audio stream did not start within 4 s; leaving it behind"),
              1u);

    server.thaw();
    // Here too nothing but the loop runs, so the stream must return through the service's own
    // retry.
    runLoopFor(std::chrono::seconds(30), [&] { return audio->stream.started(); });
    EXPECT_TRUE(audio->stream.started()) << audio->statusText;
    EXPECT_EQ(audio->statusText, "音频流正常，1声道输入，2声道输出");

    audio->closeStream();
    server.freeze();
    audio->openStream();
    // Half a second is well below the limit of 4 s, so the open is still in progress when the
    // service is destroyed.
    runLoopFor(std::chrono::milliseconds(500));
    ASSERT_TRUE(audio->stream.opening());
    const auto before = std::chrono::steady_clock::now();
    audio.reset();
    // The server stays frozen during the shutdown, so the service cannot count on an answer from
    // it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    server.thaw();
}

}  // namespace
}  // namespace brisant
