// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "host/windows/Lv2EditorLink.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <lv2/data-access/data-access.h>
#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <memory>
#include <optional>

namespace Brisant4
{

// An LV2 plugin's own UI in the slot's editor window, through suil. The host's windows are X11
// windows, so two kinds of container can hold a UI:
// - an X11 UI is given an X window of the editor as its parent (ui:parent), and shows directly;
// - a GTK 2 UI, and what suil can wrap into GTK 2 (Qt 5 UIs), sits in a GTK plug that the editor
//   embeds (XEmbed); GTK is loaded only then (Gtk2Toolkit).
// The UI writes ports through the link; the editor sends it every control port's value when it
// changes (polled, with the UI's idle call, every 30 ms). Message thread only.
class Lv2Editor : public juce::AudioProcessorEditor,
                  private juce::Timer,
                  private juce::ComponentListener
{
public:
    struct Choice
    {
        std::shared_ptr<LilvUIs> uis; // owns `ui`
        const LilvUI* ui = nullptr;
        juce::String containerType; // the host's side: X11UI or GtkUI
        juce::String uiType;        // the UI's own class
    };

    // The UI this host would show for the plugin, from its metadata (what an instance's hasEditor
    // answers); nothing, and why, when it has none this host can show.
    static std::optional<Choice> chooseUi (LilvWorld& world, const LilvPlugin& plugin, juce::String& whyNot);

    // The editor with the plugin's UI open (loading GTK if the UI needs it), or null, the reason
    // logged as "Cannot show the editor of <name>: <why>", when it cannot be opened.
    static Lv2Editor* create (juce::AudioProcessor& processor, Lv2EditorLink& link);

    ~Lv2Editor() override;

private:
    Lv2Editor (juce::AudioProcessor& processor, Lv2EditorLink& link);
    bool open (const Choice& choice, juce::String& whyNot);
    // The UI's window goes into the editor's only once the editor shows in its window for good:
    // a window whose native window is made anew (JUCE does that to make a window stay on top)
    // takes the windows embedded in it down with the old one.
    void embedWhenShowing();
    void sendChangedControlValues();

    void visibilityChanged() override { embedWhenShowing(); }
    void parentHierarchyChanged() override { embedWhenShowing(); }
    void timerCallback() override;
    void resized() override;
    void componentMovedOrResized (juce::Component& component, bool wasMoved, bool wasResized) override;

    static void writePort (SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);
    static uint32_t portIndex (SuilController controller, const char* symbol);
    static int resizeRequested (LV2UI_Feature_Handle handle, int width, int height);

    Lv2EditorLink& link;

    // The UI's container: for an X11 UI a desktop window of its own (the parent given to the UI)
    // shown inside `view`; for a GTK UI the plug shown inside `view`.
    std::unique_ptr<juce::XEmbedComponent> parentWindow;
    std::unique_ptr<juce::XEmbedComponent> view;
    void* plug = nullptr;

    SuilHost* host = nullptr;
    SuilInstance* instance = nullptr;
    const LV2UI_Idle_Interface* idle = nullptr;

    LV2UI_Resize resize { this, &Lv2Editor::resizeRequested };
    LV2_Extension_Data_Feature dataAccess {};
    std::vector<LV2_Feature> ownFeatures;

    std::vector<std::uint32_t> controlPorts;
    std::vector<std::optional<float>> lastSent; // by port index

    JUCE_DECLARE_NON_COPYABLE (Lv2Editor)
};

} // namespace Brisant4
