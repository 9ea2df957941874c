// SPDX-License-Identifier: GPL-3.0-or-later
// Opens one installed LV2 plugin's own editor in a window titled "<name> (LV2 probe)", on a real
// instance made with lilv, and runs until it is ended; with --reopen N the editor is first opened
// and destroyed N times (half a second each); "ready" on the standard output announces the last
// window. Lets the editor be tested apart from the host's slots (the tests judge it by its
// pixels):
//
//   lv2-editor-probe PLUGIN_URI [--reopen N]
#include "host/windows/Lv2Editor.h"

#include <lv2/urid/urid.h>

#include <map>
#include <string>

using namespace Brisant4;

namespace
{

// A real instance of the plugin, its control ports at their defaults, with the link an editor
// needs; no audio runs.
class ProbeInstance : public juce::AudioProcessor, public Lv2EditorLink
{
public:
    // Fills the port values first and instantiates afterwards, so the ports are connected to
    // floats that already hold their defaults. If instantiation fails, instance stays null and the
    // handle and descriptor getters answer null, while the port values stay usable.
    ProbeInstance (LilvWorld& lilvWorld, const LilvPlugin& lilvPlugin) : world (lilvWorld), plugin (lilvPlugin)
    {
        values.resize (lilv_plugin_get_num_ports (&plugin));
        std::vector<float> defaults (values.size());
        // lilv accepts null for the minima and maxima, which are not wanted here, and reports NaN
        // for a port without a default; such a port starts at 0.
        lilv_plugin_get_port_ranges_float (&plugin, nullptr, nullptr, defaults.data());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = std::isnan (defaults[i]) ? 0.0f : defaults[i];

        instance = lilv_plugin_instantiate (&plugin, 44100.0, features);
        // Every port, whatever its type, gets the address of a single float, which is enough
        // because nothing here runs the instance. values must not be resized from now on, or the
        // instance would hold dangling addresses.
        if (instance != nullptr)
            for (uint32_t i = 0; i < values.size(); ++i)
                lilv_instance_connect_port (instance, i, &values[i]);
    }

    ~ProbeInstance() override
    {
        if (instance != nullptr)
            lilv_instance_free (instance);
    }

    const juce::String getName() const override
    {
        auto* name = lilv_plugin_get_name (&plugin);
        const auto text = juce::String::fromUTF8 (lilv_node_as_string (name));
        lilv_node_free (name);
        return text;
    }

    LilvWorld& getLilvWorld() override { return world; }
    const LilvPlugin& getLilvPlugin() override { return plugin; }
    std::vector<const LV2_Feature*> getUiFeatures() override { return { &mapFeature, &unmapFeature }; }
    LV2_Handle getInstanceHandle() override { return instance != nullptr ? lilv_instance_get_handle (instance) : nullptr; }
    const LV2_Descriptor* getInstanceDescriptor() override
    {
        return instance != nullptr ? lilv_instance_get_descriptor (instance) : nullptr;
    }
    void writeFromUi (std::uint32_t port, std::uint32_t size, std::uint32_t protocol, const void* buffer) override
    {
        // Takes one plain float for an existing port and drops everything else, atoms included.
        // The value lands in the float the instance's port points at, and getControlValue reads it
        // back from there.
        if (protocol == 0 && size == sizeof (float) && port < values.size())
            values[port] = *static_cast<const float*> (buffer);
    }
    float getControlValue (std::uint32_t port) override { return port < values.size() ? values[port] : 0.0f; }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return Lv2Editor::create (*this, *this); }

    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    // Numbers URIs from 1 in the order they are first asked for, since 0 is not a valid URID.
    // emplace leaves a known key alone: the first URI gets 1, the second 2, and the first asked
    // again still 1.
    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& ids = static_cast<ProbeInstance*> (handle)->ids;
        return ids.emplace (uri, (LV2_URID) ids.size() + 1).first->second;
    }
    static const char* unmap (LV2_URID_Unmap_Handle handle, LV2_URID id)
    {
        // The returned pointer stays valid as long as this object, because map nodes do not move
        // and no entry is ever removed.
        for (const auto& [uri, each] : static_cast<ProbeInstance*> (handle)->ids)
            if (each == id)
                return uri.c_str();
        return nullptr;
    }

    LilvWorld& world;
    const LilvPlugin& plugin;
    std::vector<float> values;
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map mapData { this, &ProbeInstance::map };
    LV2_URID_Unmap unmapData { this, &ProbeInstance::unmap };
    LV2_Feature mapFeature { LV2_URID__map, &mapData };
    LV2_Feature unmapFeature { LV2_URID__unmap, &unmapData };
    // LV2 wants the feature list to end in null. The entries point into this object, so it has to
    // stay at its address while the instance lives.
    const LV2_Feature* features[3] { &mapFeature, &unmapFeature, nullptr };
    LilvInstance* instance = nullptr;
};

// Owns the editor it shows, so destroying the window destroys the editor too. If no editor can be
// made, the window still opens, black and empty.
class ProbeWindow : public juce::DocumentWindow
{
public:
    explicit ProbeWindow (ProbeInstance& probe)
        : DocumentWindow (probe.getName() + " (LV2 probe)", juce::Colours::black, DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar (true);
        if (auto* editor = probe.createEditorIfNeeded())
            setContentOwned (editor, true);
        // As the slot's window does: JUCE makes the native window anew for it.
        setAlwaysOnTop (true);
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplication::quit(); }
};

// Loads the lilv world, finds the plugin, makes one instance and shows its editor. That instance
// serves every round of --reopen as well as the last window, so port values written through one
// editor are what the next one finds.
class ProbeApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "lv2-editor-probe"; }
    const juce::String getApplicationVersion() override { return "dev"; }

    void initialise (const juce::String& commandLine) override
    {
        const auto args = juce::StringArray::fromTokens (commandLine, true);
        world = lilv_world_new();
        lilv_world_load_all (world);
        auto* uri = lilv_new_uri (world, args[0].unquoted().toRawUTF8());
        const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
        if (plugin == nullptr)
        {
            std::fprintf (stderr, "no such plugin\n");
            setApplicationReturnValue (2);
            // quit() only asks the message loop to end, so the return is needed to keep the null
            // plugin from being used. shutdown then frees the world, with no window or probe to
            // destroy.
            quit();
            return;
        }
        probe = std::make_unique<ProbeInstance> (*world, *plugin);
        // For the arguments URI --reopen 3 the option sits at index 1 and its count at index 2,
        // which gives three rounds. A missing count reads as 0, so no round is run.
        for (int round = args.indexOf ("--reopen") >= 0 ? args[args.indexOf ("--reopen") + 1].getIntValue() : 0; round > 0; --round)
        {
            window = std::make_unique<ProbeWindow> (*probe);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (500);
            window.reset();
        }
        window = std::make_unique<ProbeWindow> (*probe);
        std::printf ("ready\n");
        // Without the flush a piped output could hold the line back for as long as the program
        // runs.
        std::fflush (stdout);
    }

    void shutdown() override
    {
        // The editor uses the instance and the instance uses the world's plugin, so each is
        // destroyed before what it depends on.
        window.reset();
        probe.reset();
        if (world != nullptr)
            lilv_world_free (world);
    }

private:
    LilvWorld* world = nullptr;
    std::unique_ptr<ProbeInstance> probe;
    std::unique_ptr<ProbeWindow> window;
};

} // namespace

START_JUCE_APPLICATION (ProbeApplication)
