// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/tests/MessageTestUtils.h"

#include <gtest/gtest.h>

#include <random>

namespace Brisant4::test
{
namespace
{

// Random field values for every class; a parsed copy must hold the same values and serialize to
// the same bytes.
class RoundTripTest : public testing::Test
{
protected:
    // Source of all random values in the fixture. The fixed seed makes a failure repeatable, and
    // GoogleTest builds a new fixture per test, so each test starts from the same state whatever
    // ran before. Adding or reordering draws changes the values that follow within that test.
    std::mt19937 random { 20260614 };

    // Both bounds are included. byte() draws an int and narrows it, because the standard does not
    // define uniform_int_distribution for 8-bit types.
    int number (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); }
    std::uint8_t byte() { return (std::uint8_t) number (0, 255); }
    bool chance() { return number (0, 1) == 1; }

    // Up to 40 characters, possibly none, and up to four UTF-8 bytes each, so as much as 160
    // bytes. This catches sizes counted in characters instead of bytes. The pool has no zero
    // character, since a string is cut there on the wire and could not compare equal.
    juce::String text()
    {
        // ASCII, XML-special characters, and multi-byte UTF-8 (Latin, CJK, emoji).
        static const juce::juce_wchar pool[] = { 'a', 'Z', '0', ' ', '/', '<', '>', '&', '"', '\'', '=', 0xe9, 0x5df, 0x4e2d, 0x1f3b5 };
        juce::String s;
        const auto length = number (0, 40);
        for (int i = 0; i < length; ++i)
            s += juce::String::charToString (pool[number (0, (int) std::size (pool) - 1)]);
        return s;
    }

    juce::PluginDescription description()
    {
        juce::PluginDescription d;
        d.name = text();
        // JUCE leaves descriptiveName out of the XML when it equals name and restores it from name
        // on loading, so both cases need to occur.
        d.descriptiveName = chance() ? d.name : text();
        d.pluginFormatName = chance() ? "VST3" : text();
        d.category = text();
        d.manufacturerName = text();
        d.version = text();
        d.fileOrIdentifier = text();
        // The cast comes before the multiplication: 2^30 * 1000 does not fit in 32 bits.
        d.lastFileModTime = juce::Time ((juce::int64) number (0, 1 << 30) * 1000);
        d.lastInfoUpdateTime = juce::Time ((juce::int64) number (0, 1 << 30));
        d.uniqueId = number (std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        d.deprecatedUid = number (std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        d.isInstrument = chance();
        d.numInputChannels = number (0, 64);
        d.numOutputChannels = number (0, 64);
        d.hasSharedContainer = chance();
        d.hasARAExtension = chance();
        return d;
    }

    // text() may return an empty string, so a present but empty value occurs as well as an absent
    // one, and the two must stay distinct after parsing.
    std::optional<juce::String> optionalText() { return chance() ? std::optional (text()) : std::nullopt; }

    // Either count may be 0, which covers blocks with channels but no samples and the reverse;
    // both counts must still arrive.
    juce::AudioBuffer<float> block()
    {
        juce::AudioBuffer<float> b (number (0, 3), number (0, 700));
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (ch, i, std::uniform_real_distribution<float> (-2.0f, 2.0f) (random));
        return b;
    }

    // Returns the parsed copy after checking that it re-serializes to the same bytes.
    template <typename Message>
    Message roundTrip (const Message& sent)
    {
        const auto bytes = serializeToBytes (sent);
        auto parsed = parseMessage (bytes.data(), bytes.size());
        // A cast to a reference throws std::bad_cast when the type byte led to another class, so
        // the test fails here.
        auto& received = dynamic_cast<Message&> (*parsed);
        // Equal bytes alone would not reveal a field that serialize leaves out, as it would be
        // missing both times. The callers therefore also compare the fields with what was sent.
        EXPECT_EQ (serializeToBytes (received), bytes);
        return received;
    }

    static void expectSame (const std::optional<juce::PluginDescription>& a, const std::optional<juce::PluginDescription>& b)
    {
        // Stops before the dereference below when only one side has a value. A failed ASSERT
        // returns from this helper only, and the calling test goes on.
        ASSERT_EQ (a.has_value(), b.has_value());
        if (a)
        {
            EXPECT_EQ (xmlText (*a), xmlText (*b));
        }
    }

    static void expectSame (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        ASSERT_EQ (a.getNumChannels(), b.getNumChannels());
        ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
        // Compared as raw bytes, since float comparison would call a NaN different from itself and
        // treat 0.0 and -0.0 as equal.
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            EXPECT_EQ (0, std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), (std::size_t) a.getNumSamples() * sizeof (float)));
    }

    static constexpr int rounds = 50;
};

TEST_F (RoundTripTest, EventAndOperationMessages)
{
    for (int round = 0; round < rounds; ++round)
    {
        EventReportMessage event (byte(), byte());
        const auto event2 = roundTrip (event);
        EXPECT_EQ (event2.event, event.event);
        EXPECT_EQ (event2.slot, event.slot);

        ProcessorOperationMessage op;
        op.operation = byte();
        op.slot = byte();
        if (chance())
            op.description = description();
        op.state = optionalText();
        const auto op2 = roundTrip (op);
        EXPECT_EQ (op2.operation, op.operation);
        EXPECT_EQ (op2.slot, op.slot);
        expectSame (op2.description, op.description);
        EXPECT_EQ (op2.state, op.state);

        ProcessorOperationResultMessage result;
        // The byte may be 0 as well, so slightly more than half of the rounds take the success
        // form.
        result.failed = chance() ? 0 : byte();
        // The two forms exclude each other on the wire: a failed result carries the error, a
        // successful one the slots. Filling in the other part would make the comparison below
        // fail, because that part is not sent.
        result.error = result.failed != 0 ? text() : juce::String();
        for (auto& entry : result.slots)
            if (result.failed == 0 && chance())
                entry = description();
        const auto result2 = roundTrip (result);
        EXPECT_EQ (result2.failed, result.failed);
        EXPECT_EQ (result2.error, result.error);
        ASSERT_EQ (result2.slots.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i)
            expectSame (result2.slots[i], result.failed == 0 ? result.slots[i] : std::nullopt);
    }
}

TEST_F (RoundTripTest, StateMessages)
{
    for (int round = 0; round < rounds; ++round)
    {
        ProcessorStateOperationMessage op;
        op.operation = byte();
        op.slot = byte();
        op.state = optionalText();
        const auto op2 = roundTrip (op);
        EXPECT_EQ (op2.operation, op.operation);
        EXPECT_EQ (op2.slot, op.slot);
        EXPECT_EQ (op2.state, op.state);

        ProcessorStateOperationResultMessage result;
        result.slot = byte();
        // Limited to 0 and 1 because the error is sent for status 1 only; it stays empty otherwise
        // so that the received copy can match. The state is independent of the status.
        result.status = (std::uint8_t) number (0, 1);
        result.error = result.status == 1 ? text() : juce::String();
        result.state = optionalText();
        const auto result2 = roundTrip (result);
        EXPECT_EQ (result2.slot, result.slot);
        EXPECT_EQ (result2.status, result.status);
        EXPECT_EQ (result2.error, result.error);
        EXPECT_EQ (result2.state, result.state);
    }
}

TEST_F (RoundTripTest, ScanMessages)
{
    for (int round = 0; round < rounds; ++round)
    {
        PluginScanMessage scan;
        scan.action = byte();
        scan.format = byte();
        // The length is drawn once, in the initializer, and counted down. Drawing it in the
        // condition would pick a new limit on every pass.
        for (int i = number (0, 5); i > 0; --i)
            scan.paths.push_back (text());
        const auto scan2 = roundTrip (scan);
        EXPECT_EQ (scan2.action, scan.action);
        EXPECT_EQ (scan2.format, scan.format);
        EXPECT_EQ (scan2.paths, scan.paths);

        PluginScanResultMessage result;
        result.format = byte();
        for (int i = number (0, 5); i > 0; --i)
            result.plugins.push_back (description());
        const auto result2 = roundTrip (result);
        EXPECT_EQ (result2.format, result.format);
        // Has to be an ASSERT, as the loop below indexes both lists by the length of the sent one.
        ASSERT_EQ (result2.plugins.size(), result.plugins.size());
        for (std::size_t i = 0; i < result.plugins.size(); ++i)
            EXPECT_EQ (xmlText (result2.plugins[i]), xmlText (result.plugins[i]));

        PluginScanProgressMessage progress;
        progress.progress = std::uniform_real_distribution<float> (0.0f, 1.0f) (random);
        progress.found = text();
        progress.scanning = text();
        const auto progress2 = roundTrip (progress);
        // Exact equality is right for this float, because its bits are copied and not converted to
        // text.
        EXPECT_EQ (progress2.progress, progress.progress);
        EXPECT_EQ (progress2.found, progress.found);
        EXPECT_EQ (progress2.scanning, progress.scanning);
    }
}

TEST_F (RoundTripTest, AudioMessages)
{
    for (int round = 0; round < rounds; ++round)
    {
        ProcessAudioBufferMessage audio;
        audio.slot = number (std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        audio.buffer = block();
        const auto audio2 = roundTrip (audio);
        EXPECT_EQ (audio2.slot, audio.slot);
        expectSame (audio2.buffer, audio.buffer);

        ProcessAudioBufferResultMessage result;
        // Unlike the operation result, this message carries its error and its block for any value
        // of failed, so all fields are filled independently.
        result.failed = byte();
        result.error = text();
        result.slot = number (0, 3);
        result.buffer = block();
        const auto result2 = roundTrip (result);
        EXPECT_EQ (result2.failed, result.failed);
        EXPECT_EQ (result2.error, result.error);
        EXPECT_EQ (result2.slot, result.slot);
        expectSame (result2.buffer, result.buffer);
    }
}

// Special float values travel as bit patterns.
TEST_F (RoundTripTest, FloatBitPatternsSurvive)
{
    // In IEEE 754 terms: a NaN with a payload, negative infinity, negative zero, the smallest
    // subnormal and the largest finite value.
    const std::uint32_t patterns[] = { 0x7fc00001, 0xff800000, 0x80000000, 0x00000001, 0x7f7fffff };
    ProcessAudioBufferMessage audio;
    audio.buffer.setSize (1, (int) std::size (patterns));
    // The bits are copied in directly, so no float conversion or arithmetic can alter the NaN
    // payload before it is sent.
    std::memcpy (audio.buffer.getWritePointer (0), patterns, sizeof (patterns));
    expectSame (roundTrip (audio).buffer, audio.buffer);

    PluginScanProgressMessage progress;
    std::memcpy (&progress.progress, &patterns[0], 4);
    const auto progress2 = roundTrip (progress);
    // patterns[0] is the NaN, which is unequal even to itself, so EXPECT_EQ on the floats would
    // fail on a correct result.
    EXPECT_EQ (0, std::memcmp (&progress2.progress, &patterns[0], 4));
}

} // namespace
} // namespace Brisant4::test
