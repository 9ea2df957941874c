// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/GuiFonts.h"

#include "core/Log.h"
#include "gui/ConsoleLine.h"
#include "gui/UiGlyphText.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <system_error>

namespace brisant {

namespace {

constexpr const char* kTextFontName = "SourceHanSansSC-VF.ttf";
constexpr const char* kIconFontName = "qv-icon.ttf";
constexpr float kTextFontSize = 16.0f;
// The icon font beside the engine is drawn at 14 px, the one a level up at 16 px.
constexpr float kIconFontSizes[] = {14.0f, 16.0f};
constexpr float kDefaultFontSize = 11.0f;

const ImWchar kBaseRanges[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1
    0x3000, 0x30FF,  // CJK punctuation, hiragana, katakana
    0x31F0, 0x31FF,  // katakana phonetic extensions
    0xFF00, 0xFFEF,  // half-width and full-width forms
    0,
};
const ImWchar kIconRanges[] = {0xEA01, 0xEA3B, 0};

// The character a CJK font must have to be taken for the window's texts.
constexpr FcChar32 kCjkProbe = 0x97F3;  // 音

bool isFile(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<std::pair<std::filesystem::path, int>> GuiFonts::findBesideOrAbove(const std::filesystem::path& directory,
                                                                                  const std::string& name)
{
    const std::filesystem::path places[] = {directory / name, directory.parent_path() / name};
    for (int place = 0; place < 2; ++place) {
        if (isFile(places[place]))
            return std::make_pair(places[place], place);
    }
    return std::nullopt;
}

std::optional<FontFile> GuiFonts::findSystemCjkFont()
{
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
    if (!config)
        return std::nullopt;
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>("Noto Sans CJK SC:lang=zh-cn")), FcPatternDestroy);
    if (!pattern)
        return std::nullopt;
    FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(config.get(), pattern.get(), &result),
                                                                 FcPatternDestroy);
    if (!match)
        return std::nullopt;
    // fontconfig always answers with some font: only one that has Chinese glyphs will do.
    FcCharSet* characters = nullptr;
    if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &characters) != FcResultMatch ||
        !FcCharSetHasChar(characters, kCjkProbe))
        return std::nullopt;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch)
        return std::nullopt;
    int index = 0;
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    return FontFile{reinterpret_cast<const char*>(file), index};
}

ImVector<ImWchar> GuiFonts::textGlyphRanges(ImFontAtlas& atlas)
{
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(kBaseRanges);
    builder.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
    builder.AddText(kUiGlyphText);
    ImVector<ImWchar> ranges;
    builder.BuildRanges(&ranges);
    return ranges;
}

GuiFonts::Loaded GuiFonts::load(ImFontAtlas& atlas, const std::filesystem::path& currentDirectory)
{
    Loaded loaded;
    textRanges = textGlyphRanges(atlas);

    log::info("cwd: {}", currentDirectory.string());
    if (const auto found = findBesideOrAbove(currentDirectory, kTextFontName)) {
        loaded.text = atlas.AddFontFromFileTTF(found->first.c_str(), kTextFontSize, nullptr, textRanges.Data);
        if (loaded.text)
            writeConsoleLine("font loaded from " + found->first.string());
    }
    if (!loaded.text) {
        if (const auto system = findSystemCjkFont()) {
            ImFontConfig config;
            config.FontNo = system->faceIndex;
            loaded.text = atlas.AddFontFromFileTTF(system->path.c_str(), kTextFontSize, &config, textRanges.Data);
            if (loaded.text)
                writeConsoleLine("font loaded from " + system->path.string());
        }
    }
    if (!loaded.text)
        log::err("font not found, use default font");

    log::info("cwd: {}", currentDirectory.string());
    if (const auto found = findBesideOrAbove(currentDirectory, kIconFontName)) {
        ImFontConfig config;
        // Merged into the text font so that labels can mix text and icons; without a text font
        // the icons get a font of their own (a merge needs a font to merge into).
        config.MergeMode = loaded.text != nullptr;
        ImFont* font = atlas.AddFontFromFileTTF(found->first.c_str(), kIconFontSizes[found->second], &config, kIconRanges);
        if (font) {
            loaded.icons = font;
            writeConsoleLine("font loaded from " + found->first.string());
        }
    }
    if (!loaded.icons)
        log::err("icon font not found, use default font");

    ImFontConfig defaultConfig;
    defaultConfig.SizePixels = kDefaultFontSize;
    loaded.defaultFont = atlas.AddFontDefault(&defaultConfig);
    return loaded;
}

}  // namespace brisant
