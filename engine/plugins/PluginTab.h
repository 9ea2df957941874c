// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "gui/Drawable.h"

#include <uv.h>

#include <cstdint>
#include <memory>

namespace brisant {

class FolderPicker;
class Gui;
class PluginChain;
class PluginPanel;

// The "VST3插件" tab of the settings window: draws the panel's slots, known plugins and scan
// folders, and turns the user's clicks and drops into the panel's operations. It holds only what
// the view needs: the highlighted rows and the folder dialog.
//
// Threads: loop thread only, inside the window's Dear ImGui frame.
class PluginTab : public Drawable {
public:
    PluginTab(uv_loop_t& loop, PluginPanel& panel);
    ~PluginTab() override;
    PluginTab(const PluginTab&) = delete;
    PluginTab& operator=(const PluginTab&) = delete;

    void draw(Gui& gui) override;

    // The highlighted known-plugin row and the selected directory row (an index into the
    // predefined directories, then the user's, then the predefined LV2 ones), -1 for none.
    std::int32_t selectedPluginRow = -1;
    std::int32_t selectedDirIndex = -1;

private:
    void drawScanProgress();
    void drawSlotColumn(Gui& gui);
    void drawPluginColumn(Gui& gui);

    PluginPanel& panel;
    PluginChain& chain;
    std::unique_ptr<FolderPicker> folderPicker;  // "添加目录"
};

}  // namespace brisant
