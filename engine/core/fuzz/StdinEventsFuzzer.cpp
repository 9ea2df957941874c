// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any read of standard input, split into lines and matched against every
// event pattern, must neither crash nor exhaust the stack, and may only yield events whose name
// the input holds.
#include "core/EventParsers.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    brisant::registerEventParsers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view chunk(reinterpret_cast<const char*>(data), size);
    for (const auto& event : brisant::parseEventLines(chunk)) {
        if (event == nullptr || chunk.find(event->eventName()) == std::string_view::npos)
            std::abort();
    }
    return 0;
}
