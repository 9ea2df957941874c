// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/EventParsers.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace brisant {
namespace {

// Feeds text to the event parsers and checks what comes out: the event's name, its numbers, or the
// fields set when it is created. parseEventText takes a chunk as one command and gives null when
// it is anything else, while parseEventLines splits first and gives the events of the lines that
// match. Both depend on registered parsers that the tests share, so a test that replaces one has
// to put the standard parsers back before it ends.
class EventParsers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerEventParsers(); }
};

// nullptr as the expected name: the chunk produces no event.
struct Case {
    // A std::string, not a char pointer, so a case can hold a NUL and keep the text after it: the
    // 24 of the first such case is 16 letters, the NUL and 7 more.
    std::string chunk;
    const char* expected;
};

TEST_F(EventParsers, MatchTheWholeChunkAgainstTheNamedEvent)
{
    // The numbers are judged by value, not by digits: 65536 zeros and a 7 pass, while 2147483648,
    // one more than a 32-bit signed integer holds, gives no event. A minus passes in the first
    // number but not in the second.
    const Case cases[] = {
        {"RequestExitEvent", "RequestExitEvent"},
        {"RequestExitEvent\r\n", "RequestExitEvent"},
        {"RequestExitEvent\n", "RequestExitEvent"},
        {"  \tRequestExitEvent \t\r\n", "RequestExitEvent"},
        {"RequestExitEvent now\n", nullptr},
        {"xRequestExitEvent\n", nullptr},
        {"requestexitevent\n", nullptr},
        {"RequestExitEvent\nRequestExitEvent\n", nullptr},
        {"RequestExitEvent\nRequestShowGuiEvent\n", nullptr},
        {"DidExitEvent\n", "DidExitEvent"},
        {"RequestShowGuiEvent\n", "RequestShowGuiEvent"},
        {"RequestHideGuiEvent\n", "RequestHideGuiEvent"},
        {"RequestRescanAudioDeviceEvent\n", "RequestRescanAudioDeviceEvent"},
        {"RequestRescanPluginEvent\n", "RequestRescanPluginEvent"},
        {"DidShowGuiEvent\n", "DidShowGuiEvent"},
        {"DidHideGuiEvent\n", "DidHideGuiEvent"},
        {"DidRescanAudioDeviceEvent\n", "DidRescanAudioDeviceEvent"},
        {"DidRescanPluginEvent\n", "DidRescanPluginEvent"},
        {"DidStartAudioStreamEvent\n", "DidStartAudioStreamEvent"},
        {"RequestStopAudioStreamEvent\n", "RequestStopAudioStreamEvent"},
        {"DidStopAudioStreamEvent\n", "DidStopAudioStreamEvent"},
        {"RequestQueryAudioDeviceEvent\n", "RequestQueryAudioDeviceEvent"},
        {"RequestStartAudioStreamEvent -1 2 3 4 5\r\n", "RequestStartAudioStreamEvent"},
        {"RequestStartAudioStreamEvent 1 2 3 4\n", nullptr},
        {"RequestStartAudioStreamEvent 1 -2 3 4 5\n", nullptr},
        {"RequestStartAudioStreamEvent 1 2 3 4 5 6\n", nullptr},
        {"RequestStartAudioStreamEvent 12345678901 2 3 4 5\n", nullptr},
        {"RequestStartAudioStreamEvent 1 2 3 4 2147483648\n", nullptr},
        {"RequestStartAudioStreamEvent - 2 3 4 5\n", nullptr},
        {"RequestStartAudioStreamEvent --1 2 3 4 5\n", nullptr},
        {"Hello\n", nullptr},
        {"", nullptr},
        // A NUL is part of the text: a command with it is a command with other text.
        {std::string("RequestExitEvent\0garbage", 24), nullptr},
        {std::string("RequestHideGuiEvent\0garbage", 27), nullptr},
        {std::string("RequestExitEvent\0", 17), nullptr},
        {std::string("\0RequestExitEvent", 17), nullptr},
        {std::string("\xff\xfe\x01RequestExitEvent\x80", 20), nullptr},
        // Long runs must neither overflow the matcher nor change the result.
        {std::string(65536, ' ') + "RequestExitEvent" + std::string(65536, '\n'), "RequestExitEvent"},
        {"RequestStartAudioStreamEvent " + std::string(65536, '0') + "7 2 3 4 5", "RequestStartAudioStreamEvent"},
        {"RequestExitEvent" + std::string(65536, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        const auto event = parseEventText(c.chunk);
        // Cut for the failure message: the longest chunk has 65536 + 16 + 65536 = 131088
        // characters.
        const std::string shown = c.chunk.size() > 60 ? c.chunk.substr(0, 60) + "..." : c.chunk;
        if (c.expected == nullptr) {
            EXPECT_EQ(event, nullptr) << shown;
        } else {
            // ASSERT leaves the test here on null, so the next line never reads through a null
            // pointer.
            ASSERT_NE(event, nullptr) << shown;
            EXPECT_STREQ(event->eventName(), c.expected) << shown;
        }
    }
}

// A pipe joins the writes of several commands whenever the engine reads late.
TEST_F(EventParsers, SplitAReadIntoLinesAndMatchEachAsAWhole)
{
    struct LinesCase {
        std::string chunk;
        std::vector<std::string> expected;
    };
    // Two commands in one read give two events here, where parseEventText gives none. A line that
    // does not match is skipped without harm to its neighbours, and text is not joined across a
    // line break, so Request and ExitEvent on two lines give nothing.
    const LinesCase cases[] = {
        {"RequestExitEvent\r\nRequestExitEvent\r\n", {"RequestExitEvent", "RequestExitEvent"}},
        {"hello\nRequestExitEvent\n", {"RequestExitEvent"}},
        {"RequestShowGuiEvent\nRequestHideGuiEvent", {"RequestShowGuiEvent", "RequestHideGuiEvent"}},
        {"RequestExitEvent now\n xRequestExitEvent\nDidExitEvent\r\n", {"DidExitEvent"}},
        {"RequestStartAudioStreamEvent -1 2 3 4 5\r\nRequestStartAudioStreamEvent 1 2\n", {"RequestStartAudioStreamEvent"}},
        // Every single-command write matches as before: blanks, empty lines and a lone CR are white space.
        {"  \tRequestExitEvent \t\r\n", {"RequestExitEvent"}},
        {"\n\nRequestExitEvent\n\n", {"RequestExitEvent"}},
        {"RequestExitEvent\r", {"RequestExitEvent"}},
        {"RequestExitEvent\r\r\n", {"RequestExitEvent"}},
        {"", {}},
        {"\n", {}},
        {"Request\nExitEvent\n", {}},
        {std::string("RequestExitEvent\0garbage\nRequestHideGuiEvent\n", 45), {"RequestHideGuiEvent"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& event : parseEventLines(c.chunk))
            names.emplace_back(event->eventName());
        EXPECT_EQ(names, c.expected) << c.chunk;
    }
}

TEST_F(EventParsers, ConvertTheFiveNumbersOfStartAudioStream)
{
    struct NumberCase {
        const char* chunk;
        std::array<std::int32_t, 5> params;
    };
    // The first number is read up to a minus inside it, so 1-2 gives 1. Both ends of the 32-bit
    // range, -2147483648 and 2147483647, still convert.
    const NumberCase cases[] = {
        {"RequestStartAudioStreamEvent -1 2 3 4 5\r\n", {-1, 2, 3, 4, 5}},
        {" RequestStartAudioStreamEvent\t1-2  0 0 0 2147483647 ", {1, 0, 0, 0, 2147483647}},
        {"RequestStartAudioStreamEvent -2147483648 007 0 0 0", {-2147483648, 7, 0, 0, 0}},
        {"RequestStartAudioStreamEvent -0 1 1 1 1", {0, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        // The cast gives null for a missing event as well as for one of another type, so the one
        // check below covers both.
        const auto event = std::dynamic_pointer_cast<RequestStartAudioStreamEvent>(parseEventText(c.chunk));
        ASSERT_NE(event, nullptr) << c.chunk;
        EXPECT_EQ(event->params, c.params) << c.chunk;
    }
}

TEST_F(EventParsers, NewEventsCarryTheirOwnAddressAndRisingSerials)
{
    const auto first = parseEventText("DidExitEvent");
    const auto second = parseEventText("DidExitEvent");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->selfPointer, first.get());
    EXPECT_EQ(first->dispatchedBy, nullptr);
    EXPECT_EQ(second->serial, first->serial + 1);
    // Seconds counted from boot would need about fifty years to pass this, so the stamp has to
    // come from the wall clock.
    EXPECT_GT(first->timestamp.tv_sec, 1600000000);
}

TEST_F(EventParsers, RegisteringANameAgainReplacesItsParser)
{
    // The new parser ignores its text and returns an event of another type, so the name of the
    // result tells which parser ran.
    registerEventParser("DidRescanPluginEvent", [](std::string_view) { return std::make_shared<DidExitEvent>(); });
    const auto event = parseEventText("anything DidRescanPluginEvent");
    // Restored before the checks, since a failing ASSERT leaves the test and the replaced parser
    // would stay for later tests.
    registerEventParsers();
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->eventName(), "DidExitEvent");
    EXPECT_STREQ(parseEventText("DidRescanPluginEvent")->eventName(), "DidRescanPluginEvent");
}

}  // namespace
}  // namespace brisant
