// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/tests/LogCapture.h"
#include "websocket/FrameHeader.h"
#include "websocket/WebsocketService.h"
#include "websocket/tests/RawClient.h"

#include "audio/AudioControl.h"
#include "core/Event.h"
#include "core/EventManager.h"
#include "core/LoopTaskQueue.h"
#include "plugins/PluginControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

namespace brisant {
namespace {

using test::RawClient;

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;

// Copies the bytes because an offset need not be aligned for T. There is no bounds check, so a
// test checks the payload size first where it could be shorter.
template <typename T>
T readAt(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Builds a client message: the header, then each argument's bytes in order. The argument types
// decide the layout, so 0u, 1 and 1.0f take four bytes each while a double would shift whatever
// follows. For example, framed(8, 1u, 3.0f) has 32 + 8 = 40 bytes, and framed(5) is the header
// alone.
template <typename... Words>
std::vector<std::uint8_t> framed(std::uint32_t type, Words... words)
{
    FrameHeader header = makeFrameHeader(type, 0);
    std::vector<std::uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    (
        [&] {
            // The fold over the comma operator runs this once per word from left to right. The
            // offset is taken before the resize, so it marks the old end, where the word belongs.
            const auto offset = bytes.size();
            bytes.resize(offset + sizeof(words));
            std::memcpy(bytes.data() + offset, &words, sizeof(words));
        }(),
        ...);
    return bytes;
}

// Counts occurrences of the text, not whole lines, so a prefix also matches lines that go on after
// it. A "\n" at the end of the text restricts the count to lines that end there.
std::size_t countLines(const std::string& text, const std::string& line)
{
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// One capture message as it arrived: its four frames.
struct CaptureMessage {
    std::vector<RawClient::Frame> frames;
    // The second frame starts with the number of sample frames, so at least two frames must have
    // been read.
    std::uint32_t sampleFrames() const { return readAt<std::uint32_t>(frames[1].payload, 0); }
};

// Gathers frames up to and including the one with fin set. It does not look at the type: any
// message is returned, even a close frame, and callers that care read the type word at offset 8 of
// the first frame. Nothing is returned when the connection ends or stays silent for the default
// timeout.
std::optional<CaptureMessage> readCaptureMessage(RawClient& client)
{
    CaptureMessage message;
    while (auto frame = client.readFrame()) {
        // A ping may come between the fragments of a message and has fin set itself; adding it
        // would end the message too early.
        if (frame->opcode == kPing)
            continue;
        message.frames.push_back(std::move(*frame));
        if (message.frames.back().fin)
            return message;
    }
    return std::nullopt;
}

// What the client's messages asked of the audio service and the plugin chain, in order, as text.
class RecordingControls : public AudioControl, public PluginControl {
public:
    void onPlaybackUpdateBuffer(std::int32_t frames, std::int32_t channels, double, const float*, bool) override
    {
        calls.push_back("upload " + std::to_string(frames) + "x" + std::to_string(channels));
    }
    void onPlaybackPlay(float start, float end) override { calls.push_back("play " + text(start) + " " + text(end)); }
    void onPlaybackSeek(float seconds) override { calls.push_back("seek " + text(seconds)); }
    void onPlaybackStop(float seconds) override { calls.push_back("stop " + text(seconds)); }
    std::uint64_t pushLivePlayback(std::int32_t frames, std::int32_t channels, double, const float* samples,
                                   bool interleaved) override
    {
        // Reading the last sample shows that the pointer covers the announced counts: 2x2 reads
        // index 3. The call therefore needs at least one sample.
        calls.push_back("live " + std::to_string(frames) + "x" + std::to_string(channels) + (interleaved ? " interleaved" : "") +
                        " last " + text(samples[frames * channels - 1]));
        return static_cast<std::uint64_t>(frames);
    }
    void notifyStatus() override { calls.push_back("audio status"); }
    bool streamLost() const override { return false; }
    void processAudio(std::int32_t slot, std::int32_t frames, std::int32_t channels, bool, const float*) override
    {
        calls.push_back("process " + std::to_string(slot) + " " + std::to_string(frames) + "x" + std::to_string(channels));
        // Empty unless a test sets it. It runs inside the dispatch of the block, on the loop
        // thread, so a test can answer or hold back the answer right there.
        if (onBlock)
            onBlock(slot);
    }
    void notifyPluginStatus(bool saveFirst) override { calls.push_back(saveFirst ? "plugin status, saved" : "plugin status"); }

    // Filled on the loop thread. A client thread reads it through onLoop, and the test thread
    // reads it directly once runClient has returned.
    std::vector<std::string> calls;
    std::function<void(std::int32_t slot)> onBlock;

private:
    // Stream output gives the short form: 3.0f becomes "3", where std::to_string would give
    // "3.000000".
    static std::string text(float value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }
};

// The service runs on the default loop of the test thread; clients run on their own thread.
class WebsocketServiceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The service goes first so that its handles are closing when the loop runs once more. The
        // default loop is shared by the tests, and a handle left on it would carry over into the
        // next one.
        service.reset();
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);  // lets the closed handles free themselves
    }

    // Events can be subscribed before this call, and the port can be used after it. The same
    // object is passed twice because it stands for both the audio service and the plugin chain,
    // which puts their calls into one ordered list.
    void start(const ServerSettings& settings = ServerSettings{})
    {
        service = std::make_unique<WebsocketService>(*uv_default_loop(), events, false, settings);
        EXPECT_EQ(service->port(), -1) << "it listens once it serves";
        service->serve(controls, controls);
        ASSERT_GT(service->port(), 0);
    }

    // Runs body on a thread of its own while this thread runs the loop, and returns once body is
    // done. The client's blocking reads need this split: on the loop thread they would keep the
    // server from ever answering.
    void runClient(const std::function<void()>& body)
    {
        std::thread clientThread([&] {
            // An exception that left the thread function would terminate the process, so it is
            // turned into a test failure here.
            try {
                body();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "client: " << error.what();
            }
            // uv_stop must be called on the loop's own thread, hence the post. It is reached after
            // an exception and after a failed ASSERT too, since that only returns from body;
            // without it the loop would go on running.
            loopTasks.post([] { uv_stop(uv_default_loop()); });
        });
        uv_run(uv_default_loop(), UV_RUN_DEFAULT);
        // After the join no client thread is left, so the test may read the recorded calls and
        // counters without onLoop.
        clientThread.join();
    }

    // From a client thread: runs task on the loop thread and returns its result.
    template <typename Task>
    auto onLoop(Task task)
    {
        // The task has to return a value, because set_value takes its result; that is why tasks
        // with nothing to report return 0.
        std::promise<decltype(task())> result;
        // Capturing by reference works because get() below keeps this function from returning
        // before the task has run. Called on the loop thread itself, it would wait forever for a
        // task that cannot start.
        loopTasks.post([&] { result.set_value(task()); });
        return result.get_future().get();
    }

    LoopTaskQueue loopTasks{uv_default_loop()};  // the client threads' way onto the loop
    EventManager events;
    RecordingControls controls;
    // Declared last, so it is destroyed before the controls it calls.
    std::unique_ptr<WebsocketService> service;
};

TEST_F(WebsocketServiceTest, CaptureMessageIsFourExactFramesWithFormatSamplesAndTrailer)
{
    start();
    std::vector<float> samples(3000);
    // The values 1 to 3000 are all different and exact as floats, so the final comparison finds
    // any lost, repeated or reordered sample.
    std::iota(samples.begin(), samples.end(), 1.0f);
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find("101 Switching Protocols"), std::string::npos);
        // Messages are sent before any samples were pushed. Such a message has all its frames, and
        // its size word is 16: the format block alone.
        auto empty = readCaptureMessage(client);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->sampleFrames(), 0u);
        EXPECT_EQ(readAt<std::uint32_t>(empty->frames[0].payload, 28), 16u);

        // The status is set before the samples are pushed, so each message that carries samples
        // must already show it in its trailer.
        service->setPlaybackStatus(true, 1.5, -3.0f, -6.0f);
        ASSERT_EQ(service->pushCapture(samples.data(), 1, samples.size()), 3000);
        std::vector<float> received;
        // The 3000 samples may be spread over any number of messages, so the test collects them
        // until all have arrived.
        while (received.size() < samples.size()) {
            auto message = readCaptureMessage(client);
            ASSERT_TRUE(message);
            ASSERT_EQ(message->frames.size(), 4u);
            const std::uint32_t n = message->sampleFrames();
            // Only the first fragment names the message type; the rest are continuations, and fin
            // is set on the fourth alone.
            const std::uint8_t opcodes[] = {kBinary, kContinuation, kContinuation, kContinuation};
            const std::size_t sizes[] = {32, 16, 4u * n, 16};
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(message->frames[i].opcode, opcodes[i]) << "frame " << i;
                EXPECT_EQ(message->frames[i].fin, i == 3) << "frame " << i;
                // A wrong size stops the test here, because the reads below would otherwise run
                // past the end of the payload.
                ASSERT_EQ(message->frames[i].payload.size(), sizes[i]) << "frame " << i;
            }
            const auto& header = message->frames[0].payload;
            EXPECT_EQ(std::memcmp(header.data(), "KIVO", 4), 0);
            EXPECT_EQ(readAt<std::uint32_t>(header, 4), 32u);
            EXPECT_EQ(readAt<std::uint32_t>(header, 8), 0u);
            EXPECT_EQ(readAt<std::uint32_t>(header, 12), 1u);
            EXPECT_EQ(readAt<std::uint32_t>(header, 20), 0u);
            EXPECT_EQ(readAt<std::uint32_t>(header, 24), 1u);
            // The size word covers the format and the samples but not the trailer. For n = 1000 it
            // is 16 + 4000 = 4016, although 4032 bytes follow the header.
            EXPECT_EQ(readAt<std::uint32_t>(header, 28), 16 + 4 * n);
            const auto& format = message->frames[1].payload;
            EXPECT_EQ(readAt<std::uint32_t>(format, 4), 1u);
            EXPECT_EQ(readAt<float>(format, 8), 44100.0f);
            EXPECT_EQ(readAt<std::uint32_t>(format, 12), 1u);
            for (std::uint32_t i = 0; i < n; ++i)
                received.push_back(readAt<float>(message->frames[2].payload, 4 * i));
            // Ticks without samples may have been sent before the status changed (a client that
            // reads late finds several waiting); the samples were pushed after it changed.
            if (n == 0)
                continue;
            const auto& trailer = message->frames[3].payload;
            EXPECT_EQ(readAt<std::uint32_t>(trailer, 0), 1u);
            EXPECT_EQ(readAt<float>(trailer, 4), 1.5f);
            EXPECT_EQ(readAt<float>(trailer, 8), -3.0f);
            EXPECT_EQ(readAt<float>(trailer, 12), -6.0f);
        }
        EXPECT_EQ(received, samples);
    });
}

// What the other services hand to ClientOut arrives framed: the processed block interleaved from
// its planes after its layout (also when nothing was processed), the JSON messages as header and
// text. Capture messages in between are skipped.
TEST_F(WebsocketServiceTest, ClientOutMessagesAreFramedFromTheirLayouts)
{
    start();
    const std::vector<float> left = {1.0f, 2.0f, 3.0f};
    const std::vector<float> right = {-1.0f, -2.0f, -3.0f};
    // Each channel is an array of its own; the service has to weave them together.
    const float* const planes[] = {left.data(), right.data()};
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        // All five are sent within one loop task, so they must arrive in this order, whatever the
        // client thread does meanwhile.
        onLoop([&] {
            service->sendProcessedBlock(4, planes, left.size());
            service->sendProcessedBlock(1, {}, 0);
            service->sendPluginStatus(R"({"0":{}})");
            service->sendAudioStatus(R"({"a":1})");
            service->sendDeviceChange(R"({"status":"changed"})");
            return 0;
        });
        std::vector<CaptureMessage> messages;
        while (messages.size() < 5) {
            auto message = readCaptureMessage(client);
            ASSERT_TRUE(message);
            // Type 0 marks the capture messages that keep arriving in between; the five sent above
            // have other types.
            if (readAt<std::uint32_t>(message->frames[0].payload, 8) != 0)
                messages.push_back(std::move(*message));
        }
        const auto type = [](const CaptureMessage& m) { return readAt<std::uint32_t>(m.frames[0].payload, 8); };
        const auto payloadSize = [](const CaptureMessage& m) { return readAt<std::uint32_t>(m.frames[0].payload, 28); };
        const auto text = [](const CaptureMessage& m) { return std::string(m.frames[1].payload.begin(), m.frames[1].payload.end()); };

        ASSERT_EQ(messages[0].frames.size(), 2u);
        EXPECT_EQ(type(messages[0]), 2u);
        // The header of a processed block says 0 here, while the JSON messages below state the
        // length of their text.
        EXPECT_EQ(payloadSize(messages[0]), 0u);
        const auto& block = messages[0].frames[1].payload;
        // Five words of four bytes come before the samples: slot, frames, channels, sample rate
        // and the interleaved mark. With 3 frames of 2 channels that makes 20 + 24 = 44 bytes.
        ASSERT_EQ(block.size(), 20u + 6 * sizeof(float));
        EXPECT_EQ(readAt<std::int32_t>(block, 0), 4);
        EXPECT_EQ(readAt<std::int32_t>(block, 4), 3);
        EXPECT_EQ(readAt<std::int32_t>(block, 8), 2);
        EXPECT_EQ(readAt<float>(block, 12), 44100.0f);
        EXPECT_EQ(readAt<std::int32_t>(block, 16), 1);
        const float interleaved[] = {1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f};
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(readAt<float>(block, 20 + 4 * i), interleaved[i]) << "sample " << i;

        ASSERT_EQ(messages[1].frames.size(), 2u);
        const auto& empty = messages[1].frames[1].payload;
        // With no frames the layout is still sent in full, so the client can tell which slot has
        // been answered.
        ASSERT_EQ(empty.size(), 20u);
        EXPECT_EQ(readAt<std::int32_t>(empty, 0), 1);
        EXPECT_EQ(readAt<std::int32_t>(empty, 4), 0);
        EXPECT_EQ(readAt<std::int32_t>(empty, 8), 0);
        EXPECT_EQ(readAt<float>(empty, 12), 44100.0f);

        ASSERT_EQ(messages[2].frames.size(), 2u);
        EXPECT_EQ(type(messages[2]), 5u);
        EXPECT_EQ(payloadSize(messages[2]), 8u);
        EXPECT_EQ(text(messages[2]), R"({"0":{}})");
        // The audio status and the device change leave as one frame: header and text.
        for (const auto& [index, expectedType, json] :
             {std::tuple{3, 6u, std::string(R"({"a":1})")}, std::tuple{4, 7u, std::string(R"({"status":"changed"})")}}) {
            const CaptureMessage& message = messages[static_cast<std::size_t>(index)];
            ASSERT_EQ(message.frames.size(), 1u);
            EXPECT_EQ(type(message), expectedType);
            EXPECT_EQ(payloadSize(message), json.size());
            const auto& bytes = message.frames[0].payload;
            // The text starts behind the 32 header bytes of the same frame: {"a":1} has 7
            // characters, which makes a frame of 39 bytes.
            EXPECT_EQ(std::string(bytes.begin() + 32, bytes.end()), json);
        }
    });
}

TEST_F(WebsocketServiceTest, ExtraConnectionIsClosedWith503AndTheFirstKeepsStreaming)
{
    start();
    runClient([&] {
        // Held by pointer so that the socket can be closed in the middle of the test.
        auto first = std::make_unique<RawClient>(service->port());
        ASSERT_NE(first->upgrade().find(" 101 "), std::string::npos);
        ASSERT_TRUE(readCaptureMessage(*first));

        RawClient second(service->port());
        // The upgrade itself succeeds even for the extra connection, because a close code can only
        // be sent once the WebSocket is open.
        ASSERT_NE(second.upgrade().find(" 101 "), std::string::npos);
        auto close = second.readControlFrame();
        ASSERT_TRUE(close);
        ASSERT_EQ(close->opcode, kClose);
        // A close payload starts with the code in big-endian order: 0x01F7 is 1 x 256 + 247 = 503.
        // The reason text follows directly.
        const std::string expected = std::string("\x01\xF7", 2) + "Only 1 connection is supported.";
        EXPECT_EQ(std::string(close->payload.begin(), close->payload.end()), expected);
        // Sending the code back completes the closing handshake, after which the server is
        // expected to end the connection.
        second.sendFrame(kClose, close->payload.data(), 2);
        EXPECT_FALSE(second.readFrame(3000)) << "the server ends the rejected connection";

        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(readCaptureMessage(*first));

        // Once the first client leaves, the next one is the client.
        const std::uint8_t normal[] = {0x03, 0xE8};
        first->sendFrame(kClose, normal, sizeof(normal));
        // Waits for the server's answer to the close, skipping capture frames already under way.
        // This way the third client does not connect before the server has handled the first one's
        // leaving.
        ASSERT_TRUE(first->readControlFrame());
        first.reset();
        RawClient third(service->port());
        ASSERT_NE(third.upgrade().find(" 101 "), std::string::npos);
        auto message = readCaptureMessage(third);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->frames.size(), 4u);
    });
}

TEST_F(WebsocketServiceTest, SendWithoutClientIsDropped)
{
    start();
    const std::uint8_t byte = 7;
    EXPECT_EQ(service->send(&byte, 1), kSendDropped);
    // A message in fragments gets the same status as a single one, and the plain send after it
    // shows that the attempt left nothing half open.
    EXPECT_EQ(service->sendFragments({{&byte, 1}, {&byte, 1}}), kSendDropped);
    EXPECT_EQ(service->send(&byte, 1), kSendDropped);
}

// A client that stops reading: sends succeed until the socket is behind, are queued (status 0)
// until more than 100 MiB are buffered, then are dropped; once the client reads again, they succeed.
TEST_F(WebsocketServiceTest, SlowReaderGetsBackpressureThenDropsThenRecovers)
{
    testing::LogCapture logs;
    // Taken before the service starts, so the measured time covers every moment at which a line
    // could have been logged.
    const auto began = std::chrono::steady_clock::now();
    start();
    runClient([&] {
        // The small receive buffer limits how much the kernel takes in for a client that does not
        // read, so the server's own queue fills up soon.
        RawClient client(service->port(), 16 * 1024);
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        ASSERT_TRUE(readCaptureMessage(client));

        const std::vector<std::uint8_t> block(1 << 20, 0xAB);
        // The whole flood is one loop task. The loop cannot write out its queue in the meantime,
        // and the client thread is waiting for the result and does not read. The limit of 200 ends
        // the loop if no send is ever dropped.
        const auto statuses = onLoop([&] {
            std::vector<int> seen;
            while (seen.size() < 200 && (seen.empty() || seen.back() != kSendDropped))
                seen.push_back(service->send(block.data(), block.size()));
            return seen;
        });
        ASSERT_EQ(statuses.back(), kSendDropped) << "never dropped after " << statuses.size() << " MiB";
        // This index is also the number of 1 MiB blocks that went out before the first one had to
        // be queued.
        const auto firstQueued = std::find(statuses.begin(), statuses.end(), kSendBackpressure) - statuses.begin();
        EXPECT_LT(firstQueued, 20) << "the socket takes only its kernel buffers";
        // Once queueing begins, each status up to the last must be backpressure; the last one is
        // the drop that ended the loop.
        EXPECT_TRUE(std::all_of(statuses.begin() + firstQueued, statuses.end() - 1, [](int s) { return s == kSendBackpressure; }));
        // Passing 100 MiB takes at least 100 blocks of 1 MiB, and the dropped one makes 101.
        EXPECT_GE(statuses.size(), 101u);
        // 100 MiB plus the partly written first block, plus the drop itself.
        EXPECT_LE(statuses.size(), static_cast<std::size_t>(firstQueued) + 103);

        const std::uint8_t marker[] = {'E', 'N', 'D'};
        // Even three bytes are refused while the queue is over the limit, so the drop does not
        // depend on the size of the message.
        EXPECT_EQ(onLoop([&] { return service->send(marker, sizeof(marker)); }), kSendDropped);
        std::size_t blocks = 0;
        for (;;) {
            auto frame = client.readFrame();
            ASSERT_TRUE(frame);
            // Capture frames arrive in between; the blocks are told apart by their size of 1 MiB.
            if (frame->payload.size() == block.size())
                ++blocks;
            // Each block that was not dropped has to arrive. If the 104th send was the drop, 103
            // blocks are expected.
            if (blocks == statuses.size() - 1)
                break;
        }
        // The server sees its queue drain on its next writable event, a loop turn after the client
        // has read the bytes, and capture messages queued behind the blocks still go first.
        int status = kSendBackpressure;
        // Each failed attempt is followed by reading up to 64 more frames, or fewer once 20 ms
        // pass without data. This lets the server's queue drain before the next try, and the limit
        // of 250 keeps a server that never recovers from hanging the test.
        for (int i = 0; i < 250 && (status = onLoop([&] { return service->send(marker, sizeof(marker)); })) != kSendSuccess; ++i) {
            for (int frames = 0; frames < 64 && client.readFrame(20); ++frames) {
            }
        }
        EXPECT_EQ(status, kSendSuccess);
    });
    // One line a second at most, not one per send.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    const auto backpressureLines = countLines(logs.text(), "W|The server is under backpressure.");
    EXPECT_GE(backpressureLines, 1u);
    // The seconds are rounded down, so one is added: 2.7 seconds count as 2 and allow three lines,
    // one each at about 0, 1 and 2 seconds.
    EXPECT_LE(backpressureLines, static_cast<std::size_t>(seconds) + 1);
    // At least two sends were dropped, the last block and the marker. The newline in the text
    // counts only lines that end right there.
    EXPECT_EQ(countLines(logs.text(), "E|The message is dropped due to backpressure.\n"), 1u);
}

// Answers owed to a client are always sent, so while they pile up (a host that answers nothing)
// the engine stops reading that client's blocks; once the answers go, it reads on.
TEST_F(WebsocketServiceTest, OwedAnswersPastTheCapPauseReadingUntilTheyAreSent)
{
    ServerSettings settings;
    // Small limits, so that a few thousand unanswered blocks are more than enough to reach them.
    settings.maxBackpressure = 16 * 1024;
    settings.maxAnswerOverflow = 16 * 1024;
    start(settings);
    std::vector<AnswerRoom> owed;
    bool answerAtOnce = false;
    // Each block reserves room for its answer as it is dispatched. At first the reservations are
    // only collected, which plays a host that never answers. Both `owed` and `answerAtOnce` are
    // touched on the loop thread only and need no lock.
    controls.onBlock = [&](std::int32_t slot) {
        const AnswerRoom room = service->holdAnswerRoom(0, 0);
        if (answerAtOnce)
            service->sendBlockAnswer(slot, {}, 0, room);
        else
            owed.push_back(room);
    };
    constexpr std::size_t blocks = 3000;
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        // A block without frames or channels: 32 header bytes and 20 bytes of layout. As a masked
        // frame it takes 58 bytes, so all 3000 come to 174,000 bytes, more than one read of 64 KiB
        // can hold.
        const auto block = framed(1, 0, 0, 0, 0u, 1);
        for (std::size_t i = 0; i < blocks; ++i)
            client.sendBinary(block);

        // What was read before the pause is dispatched (a read takes up to 64 KiB), nothing after it.
        std::size_t taken = 0;
        // Waits until the count is above zero and unchanged over one 10 ms step, for half a second
        // at most.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::size_t now = onLoop([&] { return controls.calls.size(); });
            if (now == taken && now > 0)
                break;
            taken = now;
        }
        // A longer look makes sure that reading is paused and not merely slow: the count must not
        // move at all.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(onLoop([&] { return controls.calls.size(); }), taken);
        // One read of 64 KiB holds at most 1130 of these 58-byte frames, so a server that pauses
        // in time stays below this number.
        EXPECT_LT(taken, 1500u);
        EXPECT_GE(taken, 32u);

        // The switch is set and the held answers are sent in the same task, so no block can be
        // dispatched in between and join the list while it is being walked. Blocks read from now
        // on are answered straight from onBlock.
        onLoop([&] {
            answerAtOnce = true;
            for (const AnswerRoom& room : owed)
                service->sendBlockAnswer(0, {}, 0, room);
            return 0;
        });
        // Each answer's first frame is its header.
        std::size_t answers = 0;
        // Only the first frame of a message holds a header. This flag keeps a layout or sample
        // frame from being read as one, and it follows fin. Pings are skipped before it changes,
        // as they may come in the middle of a message.
        bool messageStarts = true;
        while (answers < blocks) {
            const auto frame = client.readFrame();
            ASSERT_TRUE(frame) << answers << " answers";
            if (frame->opcode == kPing)
                continue;
            if (messageStarts && readAt<std::uint32_t>(frame->payload, 8) == static_cast<std::uint32_t>(EngineMessageType::ProcessedBlock))
                ++answers;
            messageStarts = frame->fin;
        }
        // The pause must not lose anything: each of the 3000 blocks was handed on in the end.
        EXPECT_EQ(onLoop([&] { return controls.calls.size(); }), blocks);
    });
}

TEST_F(WebsocketServiceTest, SilentClientIsPingedThenClosed)
{
    ServerSettings settings;
    settings.idleTimeoutMs = 600;
    start(settings);
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        bool pinged = false;
        // RawClient does not answer pings by itself, so to the server this client is silent
        // although it keeps reading. The loop ends when no further frame comes.
        while (auto frame = client.readFrame(3000))
            pinged = pinged || frame->opcode == kPing;
        EXPECT_TRUE(pinged);

        // A new client can only get the stream when the old one has given up its place; otherwise
        // it would be closed as an extra connection.
        RawClient next(service->port());
        ASSERT_NE(next.upgrade().find(" 101 "), std::string::npos) << "the timed-out client is gone";
        auto message = readCaptureMessage(next);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->frames.size(), 4u);
    });
}

TEST_F(WebsocketServiceTest, OversizedMessageClosesWith1009)
{
    ServerSettings settings;
    settings.maxPayloadLength = 1024;
    start(settings);
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        // The first message is exactly at the limit, the second one byte over it.
        client.sendBinary(std::vector<std::uint8_t>(1024, 0));
        client.sendBinary(std::vector<std::uint8_t>(1025, 0));
        auto close = client.readControlFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, kClose);
        ASSERT_GE(close->payload.size(), 2u);
        // The shift binds tighter than the or: 3 << 8 | 241 is 768 + 241 = 1009, the code for a
        // message that is too big.
        EXPECT_EQ(close->payload[0] << 8 | close->payload[1], 1009);
    });
}

// A message arrives whole and in order whether it came in one frame (which the connection reads
// itself) or in fragments around a ping (which wslay reads and answers).
TEST_F(WebsocketServiceTest, SingleFrameAndFragmentedMessagesArriveInOrder)
{
    start();
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        const auto fragmented = framed(8, 2u, 0.5f);
        client.sendBinary(framed(8, 1u, 3.0f));
        // The message has 40 bytes, and the cut after 10 lies inside its header, so the service
        // can make sense of it only once both parts are joined.
        client.sendFrame(kBinary, fragmented.data(), 10, false);
        // Control frames are allowed between fragments. The ping has to be answered without
        // disturbing the message around it.
        client.sendFrame(kPing, "p", 1);
        client.sendFrame(kContinuation, fragmented.data() + 10, fragmented.size() - 10);
        client.sendBinary(framed(8, 1u, 4.0f));
        const auto pong = client.readControlFrame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 0xA);
        // Gives the loop up to two seconds to dispatch the three messages. The pong alone proves
        // nothing about the last one, which was sent after the ping.
        for (int i = 0; i < 100 && onLoop([&] { return controls.calls.size(); }) < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // The fragmented stop keeps its place between the two seeks, so neither way of reading
    // overtakes the other.
    EXPECT_EQ(controls.calls, (std::vector<std::string>{"seek 3", "stop 0.5", "seek 4"}));
}

TEST_F(WebsocketServiceTest, UpgradeRequestOverTheCapIsRefused)
{
    start();
    runClient([&] {
        RawClient client(service->port());
        // The request is complete, with its blank line at the end, so its length is the reason for
        // the refusal.
        const std::string huge = "GET / HTTP/1.1\r\nX-Filler: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
        EXPECT_NE(client.upgrade(huge).find(" 431 "), std::string::npos);
    });
}

// Malformed and unknown messages change nothing: the connection stays open and a later exit
// request still reaches the event bus. Only complete messages reach the audio service and the
// plugin chain.
TEST_F(WebsocketServiceTest, MalformedMessagesAreIgnoredAndTheExitRequestArrives)
{
    testing::LogCapture logs;
    // Both counters are raised by handlers on the loop thread; while the client runs, they are
    // read through onLoop.
    int exits = 0;
    int shows = 0;
    events.subscribe("RequestExitEvent", [&](const std::shared_ptr<Event>&) { ++exits; });
    events.subscribe("RequestShowGuiEvent", [&](const std::shared_ptr<Event>&) { ++shows; });
    start();
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        const auto exitRequest = framed(3, 0u);
        auto headerPastTheEnd = exitRequest;
        // Byte 4 is the low byte of the header size. A size of 200 points past the end of this
        // message, which has 36 bytes.
        headerPastTheEnd[4] = 200;
        // The payload would start inside the header, where word 20 holds 0: an exit code.
        auto headerOverlap = exitRequest;
        headerOverlap[4] = 20;
        // The last three entries are not refused: a play, a stop with a negative time and a status
        // query. They show that messages are still handled after the bad ones, and they account
        // for the first four recorded calls. Of the others, the 2x2 live block is one float short,
        // and the upload of 0x40000000 frames needs 2^32 sample bytes, which would be 0 in 32
        // bits.
        const std::vector<std::vector<std::uint8_t>> bad = {
            {'<', 'H', 'B', '>', 0},
            {'K', 'I', 'V'},
            {'K', 'I', 'V', 'X', 0, 0, 0, 0},
            std::vector<std::uint8_t>(exitRequest.begin(), exitRequest.begin() + 20),
            headerPastTheEnd,
            headerOverlap,
            headerOverlap,
            framed(3),
            framed(0, 1000000, 2, 44100.0f, 1),
            framed(0, -1, 1, 44100.0f, 1),
            framed(0, 2, 2, 44100.0f, 1, 0.1f, 0.2f, 0.3f),
            framed(1, 0, 0x7FFFFFFF, 0x7FFFFFFF, 0, 1),
            framed(8, 0u, 1.0f),
            framed(8, 3u, 0u, 0u, 0x40000000u, 1u, 44100.0f, 1),
            framed(8, 4u),
            framed(9),
            framed(3, 5u),
            framed(8, 0u, 0.0f, 1.0f),
            framed(8, 2u, -1.0f),
            framed(5),
        };
        for (const auto& message : bad)
            client.sendBinary(message);
        // Text frames are not part of the protocol here and must be ignored as well.
        client.sendFrame(0x1, "<HB>", 4);
        client.sendBinary(framed(0, 2, 2, 44100.0f, 1, 0.1f, 0.2f, 0.3f, 0.4f));
        // Code 1 asks for the window to be shown and code 0 for the exit.
        client.sendBinary(framed(3, 1u));
        // Sent last on purpose: messages are handled in order, so once the exit has arrived, all
        // those before it have been dealt with.
        client.sendBinary(exitRequest);
        for (int i = 0; i < 100 && onLoop([&] { return exits; }) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(readCaptureMessage(client)) << "the connection is still open";
    });
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(controls.calls, (std::vector<std::string>{"play 0 1", "stop -1", "plugin status", "audio status", "live 2x2 interleaved last 0.4"}))
        << "only complete messages are handed on";
    // The message with header size 20 was sent twice but may be logged only once.
    EXPECT_EQ(countLines(logs.text(), "W|Ignored a message whose header size 20 is below the 32 bytes of the header"), 1u);
}

// Each client message type reaches its handler with the values of its layout, also when the
// client's header size puts the samples off a float boundary.
TEST_F(WebsocketServiceTest, EveryMessageTypeReachesItsRoute)
{
    // Inserts one byte behind the header and raises the header size to 33. The live layout of 16
    // bytes then starts at 33 and its samples at 49, which is not a multiple of 4. Reading them in
    // place as floats would be misaligned.
    const auto offBoundary = [](std::vector<std::uint8_t> message) {
        message.insert(message.begin() + 32, 0xEE);
        message[4] = 33;
        return message;
    };
    // The two zero words after an upload's command fill the layout's pair of unused-looking words,
    // so that the counts land where the layout expects them.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {framed(0, 1, 2, 48000.0f, 0, 0.5f, 0.25f), "live 1x2 last 0.25"},
        {offBoundary(framed(0, 1, 1, 44100.0f, 1, 0.75f)), "live 1x1 interleaved last 0.75"},
        {framed(1, 1, 2, 1, 0u, 1, 0.1f, 0.2f), "process 1 2x1"},
        {offBoundary(framed(1, 0, 1, 1, 0u, 1, 0.1f)), "process 0 1x1"},
        {framed(5), "plugin status"},
        {framed(8, 0u, 1.5f, 2.5f), "play 1.5 2.5"},
        {framed(8, 1u, 3.0f), "seek 3"},
        {framed(8, 2u, 0.5f), "stop 0.5"},
        {framed(8, 3u, 0u, 0u, 2u, 1u, 22050.0f, 1, 0.1f, 0.2f), "upload 2x1"},
        {offBoundary(framed(8, 3u, 0u, 0u, 1u, 1u, 22050.0f, 1, 0.1f)), "upload 1x1"},
    };
    start();
    for (const auto& [message, expected] : cases) {
        controls.calls.clear();
        // Called directly, without a socket: the test thread is the loop's thread, and the loop is
        // not running at this point.
        service->dispatchMessage(message.data(), message.size());
        // Stops here when nothing was recorded, because front() on an empty vector is undefined.
        // Only the first call is compared, as a status query records two.
        ASSERT_FALSE(controls.calls.empty()) << expected;
        EXPECT_EQ(controls.calls.front(), expected);
    }
    // The status query asks both: the plugin status first, then the audio status.
    controls.calls.clear();
    const auto query = framed(5);
    service->dispatchMessage(query.data(), query.size());
    EXPECT_EQ(controls.calls, (std::vector<std::string>{"plugin status", "audio status"}));
}

// A client repeating unknown messages gets their first line as it is, then one a second at most.
TEST_F(WebsocketServiceTest, RepeatedUnknownMessagesAreLoggedOnceASecondAtMost)
{
    testing::LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    start();
    runClient([&] {
        RawClient client(service->port());
        ASSERT_NE(client.upgrade().find(" 101 "), std::string::npos);
        // Two kinds of unknown message alternate, so each has to be limited on its own, and
        // neither may hide the other's first line.
        for (int i = 0; i < 500; ++i) {
            client.sendBinary(framed(9));
            client.sendBinary(framed(8, 4u));
        }
        // Logged once whatever came before: it marks the end of the flood.
        auto marker = framed(3, 0u);
        marker[4] = 20;
        client.sendBinary(marker);
        // Waits up to 500 x 20 ms = 10 seconds for the marker's line. The messages are handled in
        // order, so both floods are over by then. The log is read on the loop thread, which writes
        // these lines.
        for (int i = 0; i < 500 && countLines(onLoop([&] { return logs.text(); }), "header size 20") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    const std::string text = logs.text();
    // Both searches find the same position only if the very first line ends right after the 9.
    // Later lines may have more text behind it.
    EXPECT_EQ(text.find("E|Unknown message type: 9\n"), text.find("E|Unknown message type: 9")) << "the first line as it is";
    EXPECT_EQ(countLines(text, "E|Unknown playback control command: 4\n"), 1u);
    // The second text stops before the command number, so it counts each line of that kind,
    // whatever follows.
    for (const char* line : {"E|Unknown message type: 9", "E|Unknown playback control command: "}) {
        EXPECT_GE(countLines(text, line), 1u) << line;
        // The rounded-down seconds plus one give the most lines that fit: a run of 0.4 seconds
        // allows just one for the 500 messages of each kind.
        EXPECT_LE(countLines(text, line), static_cast<std::size_t>(seconds) + 1) << line;
    }
}

}  // namespace
}  // namespace brisant
