// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <imgui.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brisant {

// A font file and the face to use in it (collections such as .ttc hold several faces).
struct FontFile {
    std::filesystem::path path;
    int faceIndex = 0;
};

// Finds and loads the settings window's fonts into the current Dear ImGui context's atlas.
// Main thread only. The glyph ranges live here because the atlas reads them until it is built.
class GuiFonts {
public:
    struct Loaded {
        ImFont* text = nullptr;     // null when no text font was found
        ImFont* icons = nullptr;    // the font holding the slot icons; null without an icon font
        ImFont* defaultFont = nullptr;
    };

    // Looks for the text font (current directory, its parent, then a CJK system font), merges
    // the icon font into it, adds Dear ImGui's built-in font and reports on standard output and
    // in the log what was found.
    Loaded load(ImFontAtlas& atlas, const std::filesystem::path& currentDirectory);

    // Every character the engine's windows can show: Latin-1, CJK punctuation and kana, full-width
    // forms, the common simplified Chinese characters and each character of the UI texts.
    static ImVector<ImWchar> textGlyphRanges(ImFontAtlas& atlas);

    // "name" in the directory, else in its parent. The place found (0 or 1) comes with it.
    static std::optional<std::pair<std::filesystem::path, int>> findBesideOrAbove(const std::filesystem::path& directory,
                                                                                   const std::string& name);

    // A system font with simplified Chinese glyphs, through fontconfig.
    static std::optional<FontFile> findSystemCjkFont();

private:
    ImVector<ImWchar> textRanges;
};

}  // namespace brisant
