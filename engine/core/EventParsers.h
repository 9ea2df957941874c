// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/Event.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brisant {

// Turns the whole text into a new event of one class, or null. A NUL is a character of the text
// like any other, so a command followed by a NUL and more text does not match.
using EventParser = std::function<std::shared_ptr<Event>(std::string_view text)>;

// Registering a name again replaces its parser.
void registerEventParser(const std::string& eventName, EventParser parser);

// Registers the parsers of the fifteen event classes.
void registerEventParsers();

// One chunk of standard input is one command: the parser of the first registered name that occurs
// anywhere in the chunk decides, matching the chunk as a whole.
std::shared_ptr<Event> parseEventText(std::string_view chunk);

// A read of standard input may hold several commands, because a pipe joins writes whenever the
// engine reads late: each line (ending in LF or CR LF) is matched on its own, and so is the text
// after the last line end. The events come in the order of their lines.
std::vector<std::shared_ptr<Event>> parseEventLines(std::string_view chunk);

}  // namespace brisant
