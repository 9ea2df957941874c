// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/windows/Lv2Editor.h"

#include "host/windows/Gtk2Toolkit.h"

#include <lv2/instance-access/instance-access.h>

namespace Brisant4
{

namespace
{

// Opens an LV2 plugin's own UI through suil and keeps it in step with the plugin's control ports.
// An editor is handed out only after a UI was chosen, its toolkit loaded and the suil instance
// made; the UI's window is embedded later, once the editor is on screen. A timer then sends
// changed values and runs the UI's idle call, while the UI's own edits come back through static
// callbacks that receive the editor as their controller. Both directions share lastSent, which
// keeps a value from echoing. Teardown runs from the UI outwards to the windows that hold it.
struct NodeDeleter
{
    void operator() (LilvNode* node) const { lilv_node_free (node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

// Gives an empty string when the URI is not a file URI. The parsed path is allocated by lilv, so
// it is copied and then freed with lilv_free.
juce::String pathOf (const LilvNode* fileUri)
{
    juce::String path;
    if (auto* parsed = lilv_file_uri_parse (lilv_node_as_uri (fileUri), nullptr))
    {
        path = juce::String::fromUTF8 (parsed);
        lilv_free (parsed);
    }
    return path;
}

// The best UI of the plugin for one container: the quality suil gives (1 native, more when
// wrapped), 0 when none fits.
unsigned bestUiFor (LilvWorld& world, const LilvPlugin& plugin, const char* container, Lv2Editor::Choice& choice)
{
    const Node containerNode (lilv_new_uri (&world, container));
    unsigned best = 0;

    // The LilvUI pointers belong to this collection. The choice takes a share of it, so its `ui`
    // stays valid after this function returns.
    const std::shared_ptr<LilvUIs> uis (lilv_plugin_get_uis (&plugin), &lilv_uis_free);
    LILV_FOREACH (uis, it, uis.get())
    {
        const auto* ui = lilv_uis_get (uis.get(), it);
        const LilvNode* type = nullptr;
        const auto quality = lilv_ui_is_supported (ui, suil_ui_supported, containerNode.get(), &type);

        // Lower is better, apart from 0, which means unsupported. With qualities 0, 2, 1 the
        // second UI is taken and then replaced by the third; among equals the first one stays.
        if (quality > 0 && type != nullptr && (best == 0 || quality < best))
        {
            best = quality;
            choice = { uis, ui, container, juce::String::fromUTF8 (lilv_node_as_uri (type)) };
        }
    }
    return best;
}

} // namespace

std::optional<Lv2Editor::Choice> Lv2Editor::chooseUi (LilvWorld& world, const LilvPlugin& plugin, juce::String& whyNot)
{
    Choice choice;

    // An X11 UI needs no toolkit at all.
    if (bestUiFor (world, plugin, LV2_UI__X11UI, choice) == 1)
        return choice;

    // An X11 result other than 1 may have left its UI in `choice`. That does no harm: the search
    // starts again from 0, so the first GTK fit overwrites it, and without a fit nothing is
    // returned.
    if (bestUiFor (world, plugin, LV2_UI__GtkUI, choice) == 0)
    {
        whyNot = "the plugin has no editor this host can show";
        return std::nullopt;
    }

    return choice;
}

Lv2Editor* Lv2Editor::create (juce::AudioProcessor& processor, Lv2EditorLink& link)
{
    juce::String whyNot;
    auto choice = chooseUi (link.getLilvWorld(), link.getLilvPlugin(), whyNot);

    // GTK is loaded only now, when its UI is wanted.
    juce::String toolkitProblem;
    if (choice.has_value() && choice->containerType == LV2_UI__GtkUI && Gtk2Toolkit::get (toolkitProblem) == nullptr)
    {
        // The toolkit's reason is joined on, as in "its editor needs GTK 2, and GTK 2 cannot open
        // the display".
        whyNot = "its editor needs GTK 2, and " + toolkitProblem;
        choice.reset();
    }

    // If opening fails part way, the unique_ptr destroys the editor, and its destructor copes with
    // whatever was not made yet. On success the caller takes ownership.
    std::unique_ptr<Lv2Editor> editor (new Lv2Editor (processor, link));
    if (choice.has_value() && editor->open (*choice, whyNot))
        return editor.release();

    juce::Logger::writeToLog ("Cannot show the editor of " + processor.getName() + ": " + whyNot);
    return nullptr;
}

Lv2Editor::Lv2Editor (juce::AudioProcessor& processor, Lv2EditorLink& editorLink)
    : AudioProcessorEditor (processor), link (editorLink)
{
    setOpaque (true);
    // A size to start from, kept when the UI asks for none. It already calls resized(), which
    // therefore has to accept missing windows.
    setSize (400, 300);
}

Lv2Editor::~Lv2Editor()
{
    // No tick may reach the instance while it is being taken apart.
    stopTimer();

    if (view != nullptr)
        view->removeClient();

    // A GTK UI's widget goes with its plug before the UI is cleaned up, as toolkit hosts do; an
    // X11 UI closes its own window while the parent window still stands.
    juce::String unused;
    if (plug != nullptr)
        if (auto* gtk = Gtk2Toolkit::get (unused))
            gtk->destroy (plug);

    // The instance was made from the host, so it is freed first.
    if (instance != nullptr)
        suil_instance_free (instance);
    if (host != nullptr)
        suil_host_free (host);

    // The view embeds the parent window's native window, so it goes before that window does.
    view.reset();
    if (parentWindow != nullptr)
    {
        // With the listener off, changes to the dying window can no longer resize the editor.
        parentWindow->removeComponentListener (this);
        parentWindow->removeClient();
    }
    parentWindow.reset();
}

bool Lv2Editor::open (const Choice& choice, juce::String& whyNot)
{
    auto& world = link.getLilvWorld();
    const auto& plugin = link.getLilvPlugin();
    const bool inX11 = choice.containerType == LV2_UI__X11UI;

    auto features = link.getUiFeatures();
    // These entries live in a member and not in a local, because the UI may keep using the
    // features after open() returns.
    ownFeatures.push_back ({ LV2_UI__resize, &resize });
    ownFeatures.push_back ({ LV2_UI__idleInterface, nullptr });

    if (auto* handle = link.getInstanceHandle())
    {
        ownFeatures.push_back ({ LV2_INSTANCE_ACCESS_URI, handle });
        // Data access is offered only if the plugin has an extension_data function to pass on.
        if (const auto* descriptor = link.getInstanceDescriptor(); descriptor != nullptr && descriptor->extension_data != nullptr)
        {
            dataAccess.data_access = descriptor->extension_data;
            ownFeatures.push_back ({ LV2_DATA_ACCESS_URI, &dataAccess });
        }
    }

    if (inX11)
    {
        // A desktop window of the editor's own that the UI draws into, embedded in the editor.
        parentWindow = std::make_unique<juce::XEmbedComponent> (true, true);
        parentWindow->setOpaque (true);
        parentWindow->addToDesktop (0);
        // The UI may resize this window, and componentMovedOrResized then carries the new size to
        // the editor.
        parentWindow->addComponentListener (this);
        ownFeatures.push_back ({ LV2_UI__parent, reinterpret_cast<void*> (parentWindow->getHostWindowID()) });
    }

    // Pointers are taken only after the last push_back, since a growing vector moves its elements
    // and would leave earlier pointers dangling.
    for (auto& feature : ownFeatures)
        features.push_back (&feature);
    // LV2 feature arrays end with a null pointer.
    features.push_back (nullptr);

    for (uint32_t index = 0; index < lilv_plugin_get_num_ports (&plugin); ++index)
    {
        const Node control (lilv_new_uri (&world, LILV_URI_CONTROL_PORT));
        if (lilv_port_is_a (&plugin, lilv_plugin_get_port_by_index (&plugin, index), control.get()))
            controlPorts.push_back (index);
    }
    // Sized for every port, not just the control ports, because it is indexed by port number. The
    // entries start empty, so the first round sends every control value. It is filled before the
    // UI exists, as writePort checks port numbers against its size.
    lastSent.resize (lilv_plugin_get_num_ports (&plugin));

    host = suil_host_new (&Lv2Editor::writePort, &Lv2Editor::portIndex, nullptr, nullptr);
    const auto bundle = pathOf (lilv_ui_get_bundle_uri (choice.ui));
    const auto binary = pathOf (lilv_ui_get_binary_uri (choice.ui));
    // Passing `this` as the controller is what lets writePort and portIndex find their editor.
    instance = suil_instance_new (host, this, choice.containerType.toRawUTF8(),
                                  lilv_node_as_uri (lilv_plugin_get_uri (&plugin)),
                                  lilv_node_as_uri (lilv_ui_get_uri (choice.ui)), choice.uiType.toRawUTF8(),
                                  (bundle + "/").toRawUTF8(), binary.toRawUTF8(), features.data());

    if (instance == nullptr)
    {
        whyNot = "its editor (" + juce::String::fromUTF8 (lilv_node_as_uri (lilv_ui_get_uri (choice.ui))) + ") could not be opened";
        return false;
    }

    if (! inX11)
    {
        juce::String unused;
        // Not null here: create() has already obtained the toolkit for a GTK choice.
        auto* gtk = Gtk2Toolkit::get (unused);
        plug = gtk->newPlug (suil_instance_get_widget (instance));
        const auto size = gtk->requestedSize (plug);
        if (! size.isEmpty())
            setSize (size.getWidth(), size.getHeight());
    }

    // Null when the UI has no idle interface; the timer checks for that.
    idle = static_cast<const LV2UI_Idle_Interface*> (suil_instance_extension_data (instance, LV2_UI__idleInterface));
    sendChangedControlValues();
    startTimer (30);
    return true;
}

void Lv2Editor::embedWhenShowing()
{
    // Visibility changes, hierarchy changes and each timer tick all lead here; once the view
    // exists, further calls do nothing.
    if (view != nullptr || instance == nullptr || ! isShowing() || getPeer() == nullptr)
        return;

    if (parentWindow != nullptr)
    {
        // The last argument differs between the two kinds: an X11 UI's size arrives through the
        // parent window's listener, so this view must not be resized by its client, while a GTK
        // plug may resize its view directly.
        view = std::make_unique<juce::XEmbedComponent> ((unsigned long) parentWindow->getPeer()->getNativeHandle(), true, false);
    }
    else
    {
        juce::String unused;
        auto* gtk = Gtk2Toolkit::get (unused);
        gtk->show (plug);
        view = std::make_unique<juce::XEmbedComponent> (gtk->plugWindow (plug), true, true);
    }

    addAndMakeVisible (*view);
    view->setBounds (getLocalBounds());
}

void Lv2Editor::sendChangedControlValues()
{
    for (const auto index : controlPorts)
    {
        float value = link.getControlValue (index);
        // An empty entry equals no value, so it counts as changed. If a port reads 0.5, 0.5, 0.7
        // on three rounds, the UI is told 0.5 and 0.7.
        if (lastSent[index] == value)
            continue;
        // Stored before the UI is told: if the UI answers by writing the port at once, the value
        // it wrote remains the last one recorded.
        lastSent[index] = value;
        suil_instance_port_event (instance, index, sizeof (float), 0, &value);
    }
}

void Lv2Editor::timerCallback()
{
    // Tried again on each tick, in case the component callbacks came before the editor had a
    // native window.
    embedWhenShowing();
    sendChangedControlValues();

    // A UI whose idle call asks to close is not called again; its window stays until hidden.
    if (idle != nullptr && idle->idle (suil_instance_get_handle (instance)) != 0)
        idle = nullptr;
}

void Lv2Editor::resized()
{
    if (view != nullptr)
        view->setBounds (getLocalBounds());
    // This calls componentMovedOrResized, which sets the editor to the size it already has, so the
    // exchange ends there.
    if (parentWindow != nullptr)
        parentWindow->setSize (getWidth(), getHeight());
}

void Lv2Editor::componentMovedOrResized (juce::Component& component, bool, bool wasResized)
{
    // The X11 UI sized its window: the editor follows.
    if (wasResized && &component == parentWindow.get() && ! component.getBounds().isEmpty())
        setSize (component.getWidth(), component.getHeight());
}

void Lv2Editor::writePort (SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
{
    auto& editor = *static_cast<Lv2Editor*> (controller);
    // The port number comes from the UI and is used as an index below, so one beyond the plugin's
    // ports is dropped.
    if (port >= editor.lastSent.size() || buffer == nullptr)
        return;

    // What the UI set needs no echo back.
    if (protocol == 0 && size == sizeof (float))
        editor.lastSent[port] = *static_cast<const float*> (buffer);

    // Everything else, events in other protocols included, goes to the link unchanged.
    editor.link.writeFromUi (port, size, protocol, buffer);
}

uint32_t Lv2Editor::portIndex (SuilController controller, const char* symbol)
{
    auto& editor = *static_cast<Lv2Editor*> (controller);
    const Node name (lilv_new_string (&editor.link.getLilvWorld(), symbol));
    const auto* port = lilv_plugin_get_port_by_symbol (&editor.link.getLilvPlugin(), name.get());
    // A symbol the plugin lacks gives the invalid index that LV2 defines for this case.
    return port != nullptr ? lilv_port_get_index (&editor.link.getLilvPlugin(), port) : LV2UI_INVALID_PORT_INDEX;
}

int Lv2Editor::resizeRequested (LV2UI_Feature_Handle handle, int width, int height)
{
    // In LV2's resize feature a non-zero result tells the UI that the request was refused.
    if (width <= 0 || height <= 0)
        return 1;
    // The handle is the editor itself, set where the resize member is declared; setSize leads to
    // resized(), which fits the embedded windows.
    static_cast<Lv2Editor*> (handle)->setSize (width, height);
    return 0;
}

} // namespace Brisant4
