// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any byte string must parse without crashing or exhausting memory, and what it
// parses to must serialize into exactly getSize() bytes and survive a second round trip unchanged.
#include "protocol/Messages.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace
{
class SilentLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

std::vector<std::uint8_t> serializeToBytes (const Brisant4::SerializableMessage& message)
{
    std::vector<std::uint8_t> bytes (message.getSize());
    message.serialize (bytes.data(), bytes.size());
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static SilentLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<Brisant4::SerializableMessage> message;
    try
    {
        message = Brisant4::parseMessage (data, size);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }

    const auto bytes = serializeToBytes (*message);
    if (bytes.empty() || bytes[0] != message->type)
        std::abort();

    const auto again = Brisant4::parseMessage (bytes.data(), bytes.size());
    if (again->type != message->type || serializeToBytes (*again) != bytes)
        std::abort();

    return 0;
}
