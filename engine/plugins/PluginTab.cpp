// SPDX-License-Identifier: GPL-3.0-or-later
// PluginTab: the "VST3插件" tab of the settings window.
#include "plugins/PluginTab.h"

#include "core/Log.h"
#include "gui/Gui.h"
#include "plugins/PluginPanel.h"
#include "plugins/ui/FolderPicker.h"
#include "plugins/ui/KnownPluginSort.h"
#include "plugins/ui/PluginDragPayload.h"
#include "plugins/ui/SlotIcon.h"

#include <imgui.h>

#include <cmath>
#include <exception>
#include <string>

namespace brisant {

namespace {

// Draws the plugin page anew on every frame: either a scan progress view, or two columns with the
// slots on the left and the known plugins and scan folders on the right. What is shown is read
// from the panel's chain. Slot, scan and host actions go through the panel, while sorting and
// folder edits change the chain directly. The selected row indices persist between frames, but
// slot contents are read afresh, so a finished load or unload appears once the chain reports it.
constexpr ImGuiTableFlags kTableFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable |
                                        ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersV |
                                        ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
const ImVec4 kVacantButton(0.5f, 0.5f, 0.5f, 0.4f);
constexpr float kSlotButtonWidth = 100.0f;
constexpr float kSlotButtonHeight = 50.0f;
constexpr float kGapAfterSlot = 10.0f;
constexpr float kGapBeforeRestart = 68.0f;
constexpr float kWavesNoteIndent = 60.0f;
constexpr float kDirButtonsOffset = 100.0f;

// Idle and ready slots fall to the default case and show the bare plugin name.
const char* slotStateSuffix(std::uint8_t state)
{
    switch (state) {
    case PluginChain::loading: return "(加载中)";
    case PluginChain::processing: return "(处理中)";
    case PluginChain::unloading: return "(卸载中)";
    default: return "";
    }
}

// The path alone is not enough, because one file can contain several plugins; both ids must match
// too. An empty slot matches nothing.
bool holdsPlugin(const std::optional<juce::PluginDescription>& slot, const juce::PluginDescription& plugin)
{
    return slot && slot->fileOrIdentifier == plugin.fileOrIdentifier && slot->deprecatedUid == plugin.deprecatedUid &&
           slot->uniqueId == plugin.uniqueId;
}

// Dear ImGui adds its item spacing after the dummy, so the visible distance is larger than height.
void gap(float height)
{
    ImGui::Dummy(ImVec2(0.0f, height));
}

}  // namespace

// The chain reference points into the panel, so the panel must outlive the tab.
PluginTab::PluginTab(uv_loop_t& loop, PluginPanel& panel)
    : panel(panel), chain(panel.chain()), folderPicker(std::make_unique<FolderPicker>(&loop))
{
}

// Defined here because the header only forward-declares FolderPicker, and unique_ptr needs the
// complete type to delete it.
PluginTab::~PluginTab() = default;

void PluginTab::draw(Gui& gui)
{
    // During a scan this view replaces both columns, so the known-plugin table is neither drawn
    // nor sorted.
    if (chain.scanning) {
        drawScanProgress();
        return;
    }
    drawSlotColumn(gui);
    ImGui::SameLine();
    // Covers the right column only; the left one disables its slots itself, so that its restart
    // button still works without a connection.
    ImGui::BeginDisabled(!panel.isConnected());
    drawPluginColumn(gui);
    ImGui::EndDisabled();
}

void PluginTab::drawScanProgress()
{
    const float fontSize = ImGui::GetFontSize();
    const float barWidth = 25.0f * fontSize;
    const ImVec2 window = ImGui::GetWindowSize();
    // Centres the bar: with a 16 px font it is 400 px wide, so in an 800 by 600 window it starts
    // at x = 200, y = 292.
    ImGui::SetCursorPos(ImVec2((window.x - barWidth) * 0.5f, (window.y - fontSize) * 0.5f));
    ImGui::ProgressBar(chain.scanProgress, ImVec2(barWidth, 0.0f), "插件扫描中 ...");
    ImGui::SameLine();
    if (ImGui::Button("取消"))
        panel.cancelScan();
    ImGui::Text("已发现: %s", chain.lastFound.c_str());
    ImGui::Text("检查中：%s", chain.nowChecking.c_str());
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", chain.nowChecking.c_str());
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + kWavesNoteIndent);
    // A WaveShell holds hundreds of plugins; its scan takes minutes.
    if (chain.nowChecking.find("WaveShell") != std::string::npos) {
        // The wrap position is a window x coordinate, not a width, hence the cursor position is
        // added to make the note as wide as the bar.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + barWidth);
        ImGui::TextUnformatted("正在扫描Waves所包含的插件，预计会消耗较长时间，请耐心等待");
        ImGui::PopTextWrapPos();
    }
}

void PluginTab::drawSlotColumn(Gui& gui)
{
    const bool connected = panel.isConnected();
    // The group turns the whole column into one item, which lets SameLine in draw() put the plugin
    // column beside it.
    ImGui::BeginGroup();
    ImGui::BeginDisabled(!connected);
    for (std::int32_t i = 0; i < PluginChain::slotCount; ++i) {
        const auto slot = chain.getSlot(i);
        ImGui::PushID(i);
        SlotIcon::item(gui.iconFont, gui.iconGlyphs, i == 0, slot.has_value());
        ImGui::SameLine();
        ImGui::Text("插槽%d", i + 1);

        // Dear ImGui hides everything from "##" on but hashes it into the id: a loading
        // BrisantGain gives "BrisantGain(加载中)##slot" and shows as "BrisantGain(加载中)".
        const std::string label = (slot ? slot->name.toStdString() : std::string("空")) + slotStateSuffix(chain.slotState(i)) + "##slot";
        // This test and the one that pops the styles use the same local slot, so pushes and pops
        // stay balanced even if the click changes the chain in between.
        if (!slot) {
            ImGui::PushStyleColor(ImGuiCol_Button, kVacantButton);
            ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 2.0f);
        }
        ImGui::BeginDisabled(chain.editorBusy);
        // A click on a vacant slot does nothing, since there is no editor to toggle.
        if (ImGui::Button(label.c_str(), ImVec2(kSlotButtonWidth, kSlotButtonHeight)) && slot)
            panel.toggleEditor(i);
        ImGui::EndDisabled();
        if (!slot) {
            ImGui::PopStyleVar();
            ImGui::PopStyleColor();
        }
        if (chain.editorBusy)
            ImGui::SetTooltip("正在打开/关闭插件界面，请稍候");
        if (ImGui::IsItemHovered()) {
            if (slot)
                ImGui::SetTooltip("%s(%s)", slot->name.toRawUTF8(), "右键可移除");
            else
                ImGui::SetTooltip("请从右侧拖拽插件到此处");
        }
        if (slot && ImGui::BeginPopupContextItem("slot_menu")) {
            if (ImGui::MenuItem("保存当前参数为默认"))
                panel.saveDefaultState(i);
            if (ImGui::MenuItem("清除默认参数并移除")) {
                // The default is cleared before the unload because it is stored under the plugin's
                // identifier, and clearing an empty slot changes nothing.
                panel.clearDefaultState(i);
                panel.unloadSlot(i);
            }
            if (ImGui::MenuItem("移除"))
                panel.unloadSlot(i);
            ImGui::EndPopup();
        }
        if (const auto dropped = PluginDragPayload::accept())
            panel.loadPlugin(i, *dropped);
        gap(kGapAfterSlot);
        ImGui::PopID();
    }
    ImGui::EndDisabled();

    gap(kGapBeforeRestart);
    // Drawn outside the disabled block so that it can be clicked when the connection is gone.
    // While connected, it appears only as long as Ctrl is held.
    if (!connected || ImGui::GetIO().KeyCtrl) {
        if (ImGui::Button("重启插件模块"))
            panel.restartHost(true);
        if (ImGui::IsItemHovered()) {
            // The process is checked before the connection: message 2 means that no host runs,
            // message 1 that one runs but is not connected.
            if (!panel.isHostRunning())
                ImGui::SetTooltip("插件模块遇到问题2，请点击按钮重启插件模块");
            else if (!connected)
                ImGui::SetTooltip("插件模块遇到问题1，请点击按钮重启插件模块");
            else
                ImGui::SetTooltip("插件模块正常运行中，点击按钮可强制重启插件模块");
        }
    }
    ImGui::EndGroup();
}

void PluginTab::drawPluginColumn(Gui& gui)
{
    ImGui::BeginGroup();
    const float lineHeight = ImGui::GetTextLineHeightWithSpacing();
    if (ImGui::BeginTable("table_search_plugins", 6, kTableFlags, ImVec2(0.0f, 8.0f * lineHeight))) {
        // Keeps the name column and the header row in view while the table scrolls.
        ImGui::TableSetupScrollFreeze(1, 1);
        ImGui::TableSetupColumn("名称", ImGuiTableColumnFlags_NoResize);
        ImGui::TableSetupColumn("厂商", ImGuiTableColumnFlags_WidthFixed, std::ceil(5.0f * ImGui::CalcTextSize("A").x));
        ImGui::TableSetupColumn("操作", ImGuiTableColumnFlags_NoResize);
        ImGui::TableSetupColumn("路径", ImGuiTableColumnFlags_NoResize);
        ImGui::TableSetupColumn("");
        // Last, so the columns before it stay where they were.
        ImGui::TableSetupColumn("格式", ImGuiTableColumnFlags_WidthFixed, std::ceil(4.0f * ImGui::CalcTextSize("A").x));
        ImGui::TableHeadersRow();

        // Sorts knownPlugins in place, so row numbers below refer to the sorted order. Dear ImGui
        // raises SpecsDirty when the order changes; it must be cleared here, or the list would be
        // sorted again on every frame.
        if (ImGuiTableSortSpecs* sort = ImGui::TableGetSortSpecs(); sort != nullptr && sort->SpecsDirty) {
            if (sort->SpecsCount > 0)
                sortKnownPlugins(chain.knownPlugins, sort->Specs[0].ColumnIndex,
                                 sort->Specs[0].SortDirection == ImGuiSortDirection_Descending);
            sort->SpecsDirty = false;
        }

        // Read once per frame, so the rows compare against this array instead of querying the
        // chain for every row and slot.
        std::optional<juce::PluginDescription> slotContents[PluginChain::slotCount];
        for (std::int32_t i = 0; i < PluginChain::slotCount; ++i)
            slotContents[i] = chain.getSlot(i);
        const float slotButtonEdge = 0.8f * ImGui::GetTextLineHeight();

        // Submits only the rows in view, which keeps a long list cheap; it relies on rows of equal
        // height.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(chain.knownPlugins.size()));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const juce::PluginDescription& plugin = chain.knownPlugins[static_cast<std::size_t>(row)];
                // Button labels such as "1" recur in every row, and plugin names may repeat; the
                // row number keeps their ids apart.
                ImGui::PushID(row);
                ImGui::TableNextRow();

                ImGui::TableSetColumnIndex(0);
                // The selectable spans the whole row, so AllowItemOverlap is needed for the slot
                // buttons in column 2 to receive their clicks. Clicking the selected row again
                // deselects it.
                if (ImGui::Selectable(plugin.name.toRawUTF8(), selectedPluginRow == row,
                                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap))
                    selectedPluginRow = selectedPluginRow == row ? -1 : row;
                PluginDragPayload::offer(plugin);

                ImGui::TableSetColumnIndex(1);
                ImGui::TextUnformatted(plugin.manufacturerName.toRawUTF8());

                ImGui::TableSetColumnIndex(2);
                ImGui::PushFont(gui.defaultFont);
                for (std::int32_t i = 0; i < PluginChain::slotCount; ++i) {
                    if (i > 0)
                        ImGui::SameLine();
                    ImGui::PushID(i);
                    const std::string label = std::to_string(i + 1);
                    // A plugin held only in slot index 1 gets a normal button "2" that toggles its
                    // editor and a dim "1" that loads it into slot index 0 as well.
                    if (holdsPlugin(slotContents[i], plugin)) {
                        if (ImGui::Button(label.c_str(), ImVec2(slotButtonEdge, slotButtonEdge)))
                            panel.toggleEditor(i);
                        if (ImGui::BeginPopupContextItem("slot_menu")) {
                            if (ImGui::MenuItem("移除"))
                                panel.unloadSlot(i);
                            ImGui::EndPopup();
                        }
                    } else {
                        ImGui::PushStyleColor(ImGuiCol_Button, kVacantButton);
                        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
                        if (ImGui::Button(label.c_str(), ImVec2(slotButtonEdge, slotButtonEdge))) {
                            // Caught here because an exception leaving this point would skip the
                            // pops below and unbalance Dear ImGui's style, id and font stacks.
                            try {
                                panel.loadPlugin(i, plugin);
                            } catch (const std::exception& error) {
                                log::err("Failed to load plugin {}, reason: {}", plugin.name.toStdString(), error.what());
                            }
                        }
                        ImGui::PopStyleVar();
                        ImGui::PopStyleColor();
                    }
                    ImGui::PopID();
                }
                ImGui::PopFont();

                ImGui::TableSetColumnIndex(3);
                ImGui::TextUnformatted(plugin.fileOrIdentifier.toRawUTF8());

                ImGui::TableSetColumnIndex(5);
                ImGui::TextUnformatted(plugin.pluginFormatName.toRawUTF8());
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }

    if (ImGui::Button("扫描插件"))
        panel.startScan();
    // A nonzero offset is measured from the start of the group, so this button's position does not
    // depend on the width of the one before it.
    ImGui::SameLine(kDirButtonsOffset);
    if (ImGui::Button("添加目录"))
        folderPicker->open([this](const std::string& folder) { chain.addScanDir(folder); });
    const std::size_t dirCount = chain.predefinedScanDirs.size() + chain.userScanDirs.size() + chain.predefinedLv2ScanDirs.size();
    ImGui::SameLine();
    // The negative test comes first: cast to size_t, -1 would become a huge number. The upper
    // bound covers lists that have shrunk since the row was selected.
    ImGui::BeginDisabled(selectedDirIndex < 0 || static_cast<std::size_t>(selectedDirIndex) >= dirCount);
    if (ImGui::Button("删除目录")) {
        // The index runs over the combined list: with three predefined folders and one of the
        // user's, 3 removes the user's and 4 the first LV2 folder.
        chain.removeScanDir(static_cast<std::size_t>(selectedDirIndex));
        selectedDirIndex = -1;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("恢复默认目录")) {
        chain.restoreDefaultScanDirs();
        // The rows move under the selection; a stale one would delete another folder.
        selectedDirIndex = -1;
    }

    if (ImGui::BeginTable("table_search_dirs", 2, kTableFlags, ImVec2(0.0f, 4.0f * lineHeight))) {
        ImGui::TableSetupColumn("搜索目录");
        ImGui::TableSetupColumn("格式", ImGuiTableColumnFlags_WidthFixed, std::ceil(8.0f * ImGui::CalcTextSize("A").x));
        ImGui::TableHeadersRow();
        // Continues across the three lists instead of restarting, and their order must match the
        // one removeScanDir counts in.
        int index = 0;
        // A user's folder is searched for both formats.
        const std::pair<const std::vector<std::string>*, const char*> lists[] = {
            {&chain.predefinedScanDirs, "VST3"}, {&chain.userScanDirs, "VST3, LV2"}, {&chain.predefinedLv2ScanDirs, "LV2"}};
        for (const auto& [list, formats] : lists) {
            for (const std::string& dir : *list) {
                ImGui::PushID(index);
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                if (ImGui::Selectable(dir.c_str(), selectedDirIndex == index, ImGuiSelectableFlags_SpanAllColumns))
                    selectedDirIndex = selectedDirIndex == index ? -1 : index;
                ImGui::TableSetColumnIndex(1);
                ImGui::TextUnformatted(formats);
                ImGui::PopID();
                ++index;
            }
        }
        ImGui::EndTable();
    }
    ImGui::EndGroup();
}

}  // namespace brisant
