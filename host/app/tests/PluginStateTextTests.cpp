// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/PluginStateText.h"

#include <gtest/gtest.h>

namespace Brisant4
{
namespace
{

// Pins down the text form from both sides: exact texts for known bytes, round trips of random
// bytes, and the treatment of malformed input. A text without a dot decodes to an empty block,
// whereas an impossible or non-numeric count yields no value.
TEST(PluginStateText, EncodesSixBitsPerCharacterLeastSignificantFirst)
{
    // 0.5f little-endian is 00 00 00 3f: bits 0-23 are zero, then 0x3f fills character 4 (bits 24-29).
    const float half = 0.5f;
    const juce::MemoryBlock bytes(&half, sizeof(half));
    EXPECT_EQ(PluginStateText::encode(bytes), "4.....+.");
    EXPECT_EQ(PluginStateText::encode({}), "0.");
}

TEST(PluginStateText, RoundTripsArbitraryBytes)
{
    juce::Random random(42);
    // Sizes 1 to 5 cover byte counts that do and do not fill whole six-bit characters.
    for (const int size : { 1, 2, 3, 4, 5, 255, 4096 })
    {
        juce::MemoryBlock bytes((size_t) size);
        random.fillBitsRandomly(bytes.getData(), bytes.getSize());
        const auto decoded = PluginStateText::decode(PluginStateText::encode(bytes));
        ASSERT_TRUE(decoded.has_value()) << size;
        EXPECT_EQ(*decoded, bytes) << size;
    }
}

TEST(PluginStateText, DecodesLooseTextsAndRejectsImpossibleCounts)
{
    EXPECT_EQ(PluginStateText::decode("no dot here")->getSize(), 0u);
    // Characters outside the table are skipped.
    EXPECT_EQ(PluginStateText::decode("4..!...+."), PluginStateText::decode("4.....+."));

    // The first and last fail on capacity, as two characters carry at most (12 + 7) / 8 = 2 bytes;
    // the others contain non-digits.
    for (const auto* corrupt : { "99999999999999.AB", "-5.AB", "12x.AB", "4.AB" })
        EXPECT_FALSE(PluginStateText::decode(corrupt).has_value()) << corrupt;
}

} // namespace
} // namespace Brisant4
