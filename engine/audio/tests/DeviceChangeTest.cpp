// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioDeviceChangeListenerImpl.h"
#include "audio/AudioService.h"

#include "audio/tests/AudioTestSupport.h"
#include "core/EventManager.h"
#include "core/LoopTaskQueue.h"
#include "plugins/PluginControl.h"
#include "websocket/FrameHeader.h"
#include "websocket/WebsocketService.h"
#include "websocket/tests/RawClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace brisant {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

constexpr const char* kDevice = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/sound/card1";

std::string lines(std::initializer_list<const char*> parts)
{
    std::string text;
    for (const char* part : parts)
        text += part;
    return text;
}

// The type-7 messages among everything the client receives in the given time (capture
// messages keep arriving every 20 ms and are skipped).
int deviceChangedMessages(RawClient& client, std::chrono::milliseconds within)
{
    int count = 0;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const auto frame = client.readFrame(static_cast<int>(std::max<long>(1, left.count())));
        if (!frame)
            continue;
        if (frame->opcode != 0x2 || frame->payload.size() < sizeof(FrameHeader))
            continue;
        FrameHeader header;
        std::memcpy(&header, frame->payload.data(), sizeof(header));
        if (header.type != 7)
            continue;
        const std::string json(frame->payload.begin() + sizeof(header), frame->payload.end());
        EXPECT_EQ(json, R"({"status":"changed"})");
        EXPECT_EQ(header.payloadSize, json.size());
        EXPECT_TRUE(frame->fin);
        ++count;
    }
    return count;
}

// The WebSocket service routes plugin messages here; this test sends none.
class NoPluginChain : public PluginControl {
public:
    void processAudio(std::int32_t, std::int32_t, std::int32_t, bool, const float*) override {}
    void notifyPluginStatus(bool) override {}
};

// The notifications are driven from a thread of their own, as the udev monitor's would be, while
// the loop runs on the test thread: the re-arm timer really runs on the loop.
TEST(DeviceChangeTest, ReportsReachTheClientAtMostOncePer500Ms)
{
    EventManager events;
    LoopTaskQueue loopTasks(uv_default_loop());  // the notification thread's way onto the loop
    NoPluginChain plugins;
    WebsocketService websocket(*uv_default_loop(), events, false);
    AudioService audio(*uv_default_loop(), websocket, testing::audioSection());
    websocket.serve(audio, plugins);
    ASSERT_GT(websocket.port(), 0);
    AudioDeviceChangeListenerImpl& listener = *audio.deviceListener;

    ::testing::internal::CaptureStdout();
    std::promise<std::string> failure;
    std::thread notifications([&] {
        std::string problems;
        try {
            RawClient client(websocket.port());
            if (client.upgrade().find(" 101 ") == std::string::npos)
                throw std::runtime_error("no upgrade");
            // Unplugging a device: a state change and a removal within 500 ms are one report.
            listener.onDeviceStateChanged(kDevice, 8);
            listener.onDeviceRemoved(kDevice);
            if (const int n = deviceChangedMessages(client, 400ms); n != 1)
                problems += "unplug gave " + std::to_string(n) + " messages; ";
            // Well past the 500 ms window, the next change is reported again.
            std::this_thread::sleep_for(600ms);
            listener.onDeviceAdded(kDevice);
            if (const int n = deviceChangedMessages(client, 900ms); n != 1)
                problems += "plug gave " + std::to_string(n) + " messages; ";
            // A new default device alone is no reason to refresh the lists.
            listener.onDefaultDeviceChanged(1, 2, kDevice);
            listener.onPropertyValueChanged(kDevice, PropertyKey{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}, 14});
            if (const int n = deviceChangedMessages(client, 400ms); n != 0)
                problems += "default device gave " + std::to_string(n) + " messages; ";
        } catch (const std::exception& error) {
            problems += error.what();
        }
        failure.set_value(problems);
        loopTasks.post([] { uv_stop(uv_default_loop()); });
    });
    uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    notifications.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(failure.get_future().get(), "");
    EXPECT_TRUE(audio.deviceChanged);
    const std::string expected = lines({
        "REPORTING DEVICE CHANGE!\n",
        "---\n Device(", kDevice, "):  -->New device state is DEVICE_STATE_UNPLUGGED (0x00000008)\n",
        "---\n Device(", kDevice, "):  -->Removed device\n",
        "---\n Device(", kDevice, "):  -->Added device\n",
        "REPORTING DEVICE CHANGE!\n",
        "---\n Device(", kDevice, "):  -->New default device: flow = eCapture, role = eCommunications\n",
        "---\n Device(", kDevice, "):  -->Changed device property {a45c254e-df1c-4efd-8020-67d146a850e0}#14\n",
    });
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    websocket.shutdown();
}

TEST(DeviceChangeTest, UnknownWordsAndAMissingHookStillPrint)
{
    AudioDeviceChangeListenerImpl listener(*uv_default_loop(), std::make_shared<JackClientNames>());
    int reports = 0;
    ::testing::internal::CaptureStdout();
    listener.onDeviceAdded("card9");  // no hook yet: nothing to report to, and nothing disarmed
    listener.onChange = [&] { ++reports; };
    listener.onDeviceStateChanged("card9", 3);
    listener.onDefaultDeviceChanged(2, 7, "card9");
    const std::string out = ::testing::internal::GetCapturedStdout();
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(out, lines({
                       "---\n Device(card9):  -->Added device\n",
                       "REPORTING DEVICE CHANGE!\n",
                       "---\n Device(card9):  -->New device state is DEVICE_STATE_????? (0x00000003)\n",
                       "---\n Device(card9):  -->New default device: flow = ?????, role = ?????\n",
                   }));
}

// The real udev monitor: its thread starts (where the system lets it) and stops promptly.
TEST(DeviceChangeTest, UdevMonitorThreadStartsAndStops)
{
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        {
            AudioDeviceChangeListenerImpl listener(*uv_default_loop(), std::make_shared<JackClientNames>());
            listener.onChange = [] {};
            if (!listener.startMonitoring())
                GTEST_SKIP() << "no udev netlink socket on this machine";
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

}  // namespace
}  // namespace brisant
