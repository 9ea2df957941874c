// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/GuiFonts.h"
#include "gui/UiGlyphText.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace brisant {
namespace {

// Decodes UTF-8 into code points (the texts here are well-formed).
std::vector<unsigned> codePoints(const std::string& text)
{
    std::vector<unsigned> result;
    for (std::size_t i = 0; i < text.size();) {
        unsigned c = static_cast<unsigned char>(text[i]);
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= extra == 0 ? 0x7F : (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        result.push_back(c);
        i += 1 + extra;
    }
    return result;
}

class GuiFontsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        directory = std::filesystem::temp_directory_path() /
                    ("gui-fonts-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory / "engine");
    }
    void TearDown() override
    {
        ImGui::DestroyContext();
        std::filesystem::remove_all(directory);
    }

    // A real font file standing in for the product's own fonts, which this machine lacks.
    static std::filesystem::path anyFontFile()
    {
        const auto system = GuiFonts::findSystemCjkFont();
        return system ? system->path : std::filesystem::path();
    }

    std::filesystem::path directory;
};

// Every character the window's texts use, CJK included (频 and others lie outside the common
// set), must come out of the atlas as a real glyph rather than the "?" fallback.
TEST_F(GuiFontsTest, EveryUiCharacterHasAGlyphInTheSystemCjkFont)
{
    ASSERT_TRUE(GuiFonts::findSystemCjkFont()) << "fonts-noto-cjk is missing";
    GuiFonts fonts;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    testing::internal::CaptureStdout();
    const GuiFonts::Loaded loaded = fonts.load(atlas, directory / "engine");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(loaded.text, nullptr);
    ASSERT_TRUE(atlas.Build());
    EXPECT_EQ(out.rfind("font loaded from ", 0), 0u) << out;

    std::string texts = std::string(kUiGlyphText) + "音频设备VST3插件刷新设备监听输入幅度(dB)检测到音频设备变动，请点击此处以刷新设备";
    int checked = 0;
    for (const unsigned c : codePoints(texts)) {
        if (c < 0x3000 && c > 0x7E)
            continue;  // typography of comments (dashes, arrows): not shown in the window
        EXPECT_NE(loaded.text->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << c;
        ++checked;
    }
    EXPECT_GT(checked, 100);
    EXPECT_EQ(loaded.icons, nullptr);
    EXPECT_EQ(loaded.defaultFont->FontSize, 11.0f);
}

TEST_F(GuiFontsTest, GlyphRangesCoverUiCharactersOutsideTheCommonSet)
{
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const ImVector<ImWchar> ranges = GuiFonts::textGlyphRanges(atlas);
    auto covered = [&](unsigned c) {
        for (int i = 0; i + 1 < ranges.Size && ranges[i] != 0; i += 2) {
            if (c >= ranges[i] && c <= ranges[i + 1])
                return true;
        }
        return false;
    };
    for (const unsigned c : codePoints(kUiGlyphText))
        EXPECT_TRUE(c > 0xFFFF || covered(c)) << "U+" << std::hex << c;
    for (const unsigned c : {0x20u, 0xFFu, 0x3000u, 0x30FFu, 0x31F0u, 0xFF01u, 0x4E00u})
        EXPECT_TRUE(covered(c)) << "U+" << std::hex << c;
}

// The product's fonts are looked up beside the engine first, then one folder up; the icon font
// is merged at 14 px from the first place and at 16 px from the second.
TEST_F(GuiFontsTest, FontsFoundBesideOrAboveTheWorkingDirectory)
{
    const std::filesystem::path font = anyFontFile();
    ASSERT_FALSE(font.empty());
    struct Case {
        const char* textPlace;
        const char* iconPlace;
        float iconSize;
    };
    for (const Case& c : {Case{"", "engine", 14.0f}, Case{"engine", "", 16.0f}}) {
        SCOPED_TRACE(std::string("text in '") + c.textPlace + "', icons in '" + c.iconPlace + "'");
        ImGui::DestroyContext();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory / "engine");
        const auto textPath = directory / c.textPlace / "SourceHanSansSC-VF.ttf";
        const auto iconPath = directory / c.iconPlace / "qv-icon.ttf";
        std::filesystem::create_symlink(font, textPath);
        std::filesystem::create_symlink(font, iconPath);

        GuiFonts fonts;
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        testing::internal::CaptureStdout();
        const GuiFonts::Loaded loaded = fonts.load(atlas, directory / "engine");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "font loaded from " + textPath.string() + "\nfont loaded from " + iconPath.string() + "\n");
        ASSERT_NE(loaded.text, nullptr);
        EXPECT_EQ(loaded.icons, loaded.text) << "icons are merged into the text font";
        ASSERT_EQ(atlas.ConfigData.Size, 3);
        EXPECT_EQ(atlas.ConfigData[0].SizePixels, 16.0f);
        EXPECT_TRUE(atlas.ConfigData[1].MergeMode);
        EXPECT_EQ(atlas.ConfigData[1].SizePixels, c.iconSize);
        EXPECT_EQ(atlas.ConfigData[2].SizePixels, 11.0f);
    }
}

}  // namespace
}  // namespace brisant
