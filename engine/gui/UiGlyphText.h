// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant {

// Each distinct non-ASCII character that appears in the engine's sources (labels, tooltips,
// status texts), as UTF-8. Generated at build time so that no new label can miss its glyphs.
extern const char* const kUiGlyphText;

}  // namespace brisant
