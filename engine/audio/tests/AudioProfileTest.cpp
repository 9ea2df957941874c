// SPDX-License-Identifier: GPL-3.0-or-later
// The stored "Audio" section read back: numbers that do not fit their field are invalid values.
#include "audio/ProfileStore.h"
#include "config/ConfigSection.h"
#include "config/ConfigService.h"
#include "core/tests/LogCapture.h"

#include <gtest/gtest.h>

namespace brisant {
namespace {

using nlohmann::json;

// One value stored under one key of the section, with what must be read back from it.
struct IntegerCase {
    const char* key;
    json stored;
    // Empty: the value is invalid, the whole section gives way to the fallback.
    std::optional<std::int64_t> read;
};

// Reads a field through the profile's JSON form, so a case can name it by its key. A signed 64-bit
// result holds the values of both the signed and the unsigned 32-bit fields.
std::int64_t fieldOf(const AudioProfile& profile, const std::string& key)
{
    return toJson(profile).at(key).get<std::int64_t>();
}

TEST(AudioProfileTest, IntegerFieldsTakeOnlyWholeNumbersWithinTheirRange)
{
    // The cases sit on both sides of each limit: 2147483647 fits a signed field and 2147483648
    // does not, while the unsigned framesPerBuffer goes up to 4294967295. A floating-point value
    // is taken when it is whole, so 4.8e4 reads as 48000 and 8.5 is refused. The long digit string
    // does not fit 64 bits, so the JSON parser turns it into a floating-point number.
    const IntegerCase cases[] = {
        {"hostApiType", json::parse("5555555555555555555555555555555555555555555555555555555555555555555555555"), {}},
        {"hostApiType", 2147483647, 2147483647},
        {"hostApiType", 2147483648LL, {}},
        {"hostApiType", -2147483648LL, -2147483648LL},
        {"hostApiType", -2147483649LL, {}},
        {"hostApiType", 18446744073709551615ULL, {}},
        {"hostApiType", 8.0, 8},
        {"hostApiType", 8.5, {}},
        {"hostApiType", -1e300, {}},
        {"sampleRate", 48000, 48000},
        {"sampleRate", 4.8e4, 48000},
        {"sampleRate", 1e10, {}},
        {"framesPerBuffer", 4294967295ULL, 4294967295LL},
        {"framesPerBuffer", 4294967296ULL, {}},
        {"framesPerBuffer", -1, {}},
        {"framesPerBuffer", 256.25, {}},
        {"inputDevice", -1, -1},
        {"inputDevice", 1e19, {}},
        {"inputChannelCount", -2, {}},
        {"inputChannelCount", 2.0, 2},
        {"inputSampleFormat", 1e9, 1000000000},
        {"inputChannelIndex", 0.5, {}},
        {"outputDevice", -9223372036854775807LL - 1, {}},
        {"outputChannelCount", 4294967296.0, {}},
        {"outputSampleFormat", -0.0, 0},
    };
    // No case stores 77 or 12345, so a profile that carries them can only have come from the
    // fallback.
    AudioProfile fallback;
    fallback.hostApiType = 77;
    fallback.sampleRate = 12345;
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.key) + " = " + entry.stored.dump());
        testing::LogCapture logs;
        ConfigService config;
        // The valid hostApiName beside the tested value shows how far a failure reaches: it is
        // kept when the value is good and lost with the rest of the section when it is not.
        config.root = json{{"version", 4}, {"Audio", {{"hostApiName", "JACK Audio Connection Kit"}, {entry.key, entry.stored}}}};
        const auto loaded = ProfileStore::load(ConfigSection(config, "Audio"), fallback);
        if (entry.read) {
            EXPECT_FALSE(loaded.failure) << *loaded.failure;
            EXPECT_EQ(fieldOf(loaded.profile, entry.key), *entry.read);
            EXPECT_EQ(loaded.profile.hostApiName, "JACK Audio Connection Kit");
        } else {
            // As for any invalid value: one error naming it, and the fallback profile as a whole.
            ASSERT_TRUE(loaded.failure);
            EXPECT_NE(loaded.failure->find(entry.key), std::string::npos) << *loaded.failure;
            EXPECT_TRUE(logs.contains("E|Fail to load config: \"" + std::string(entry.key) + "\" must be a whole number from "))
                << logs.text();
            EXPECT_TRUE(logs.contains("I|Using default profile..."));
            EXPECT_EQ(toJson(loaded.profile), toJson(fallback));
        }
    }
}

// Kinds that are not numbers keep the library's own error, as before.
TEST(AudioProfileTest, OtherKindsInIntegerFieldsStayTypeErrors)
{
    // The string "48000" is not converted, although its text is a valid rate. An array and a null
    // in the field fail in the same way.
    for (const json& stored : {json("48000"), json::array(), json(nullptr)}) {
        SCOPED_TRACE(stored.dump());
        testing::LogCapture logs;
        ConfigService config;
        config.root = json{{"Audio", {{"sampleRate", stored}}}};
        const auto loaded = ProfileStore::load(ConfigSection(config, "Audio"), AudioProfile{});
        ASSERT_TRUE(loaded.failure);
        EXPECT_TRUE(logs.contains("E|Fail to load config: [json.exception.type_error.302] type must be number")) << logs.text();
    }
}

}  // namespace
}  // namespace brisant
