// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/EventParsers.h"

#include <array>
#include <charconv>
#include <mutex>
#include <regex>
#include <unordered_map>

namespace brisant {

namespace {

// libstdc++ matches ECMAScript patterns with a recursive back-tracker whose depth grows with the
// text, so a long run of blanks or digits on standard input would overflow the stack. The
// polynomial executor gives the same matches without recursion (no pattern here uses back-references).
constexpr auto kGrammar = std::regex::ECMAScript | std::regex_constants::__polynomial;

struct ParserTable {
    std::mutex lock;
    std::unordered_map<std::string, EventParser> parsers;
};

ParserTable& parserTable()
{
    static ParserTable table;
    return table;
}

template <typename EventClass>
void registerPlainEvent(const char* eventName)
{
    registerEventParser(eventName, [pattern = std::string("^\\s*") + eventName + "\\s*$"](std::string_view text) -> std::shared_ptr<Event> {
        // One expression per event class, built on first use.
        static const std::regex expression(pattern, kGrammar);
        if (!std::regex_match(text.begin(), text.end(), expression))
            return nullptr;
        return std::make_shared<EventClass>();
    });
}

std::shared_ptr<Event> parseStartAudioStream(std::string_view text)
{
    static const std::regex expression(
        "^\\s*RequestStartAudioStreamEvent\\s+([-0-9]+)\\s+([0-9]+)\\s+([0-9]+)\\s+([0-9]+)\\s+([0-9]+)\\s*$", kGrammar);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, expression))
        return nullptr;

    // Each capture converts like strtol: an optional sign and the digits after it, the rest ignored;
    // no digits, or a value outside int32, rejects the command.
    std::array<std::int32_t, 5> params{};
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& capture = match[i + 1];
        const char* first = text.data() + (capture.first - text.begin());
        if (std::from_chars(first, first + capture.length(), params[i]).ec != std::errc())
            return nullptr;
    }
    return std::make_shared<RequestStartAudioStreamEvent>(params);
}

}  // namespace

void registerEventParser(const std::string& eventName, EventParser parser)
{
    auto& table = parserTable();
    std::lock_guard guard(table.lock);
    table.parsers[eventName] = std::move(parser);
}

void registerEventParsers()
{
    registerPlainEvent<RequestShowGuiEvent>("RequestShowGuiEvent");
    registerPlainEvent<RequestHideGuiEvent>("RequestHideGuiEvent");
    registerPlainEvent<RequestExitEvent>("RequestExitEvent");
    registerPlainEvent<RequestRescanAudioDeviceEvent>("RequestRescanAudioDeviceEvent");
    registerPlainEvent<RequestRescanPluginEvent>("RequestRescanPluginEvent");
    registerPlainEvent<DidShowGuiEvent>("DidShowGuiEvent");
    registerPlainEvent<DidHideGuiEvent>("DidHideGuiEvent");
    registerPlainEvent<DidExitEvent>("DidExitEvent");
    registerPlainEvent<DidRescanAudioDeviceEvent>("DidRescanAudioDeviceEvent");
    registerPlainEvent<DidRescanPluginEvent>("DidRescanPluginEvent");
    registerEventParser("RequestStartAudioStreamEvent", parseStartAudioStream);
    registerPlainEvent<DidStartAudioStreamEvent>("DidStartAudioStreamEvent");
    registerPlainEvent<RequestStopAudioStreamEvent>("RequestStopAudioStreamEvent");
    registerPlainEvent<DidStopAudioStreamEvent>("DidStopAudioStreamEvent");
    registerPlainEvent<RequestQueryAudioDeviceEvent>("RequestQueryAudioDeviceEvent");
}

std::shared_ptr<Event> parseEventText(std::string_view chunk)
{
    EventParser parser;
    {
        auto& table = parserTable();
        std::lock_guard guard(table.lock);
        for (const auto& [name, candidate] : table.parsers) {
            if (chunk.find(name) != std::string::npos) {
                parser = candidate;
                break;
            }
        }
    }
    return parser ? parser(chunk) : nullptr;
}

std::vector<std::shared_ptr<Event>> parseEventLines(std::string_view chunk)
{
    std::vector<std::shared_ptr<Event>> events;
    while (true) {
        const auto lineEnd = chunk.find('\n');
        std::string_view line = chunk.substr(0, lineEnd);
        if (lineEnd != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (auto event = parseEventText(line))
            events.push_back(std::move(event));
        if (lineEnd == std::string_view::npos)
            return events;
        chunk.remove_prefix(lineEnd + 1);
    }
}

}  // namespace brisant
