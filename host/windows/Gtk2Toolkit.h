// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Brisant4
{

// GTK 2, loaded into the host only when a plugin's editor needs it (a GTK UI, or a Qt UI that suil
// wraps into GTK), so that no other editor pays for it and a process that already holds GTK 3
// never gets a second GTK. It gives the editors plugs: top-level GTK windows that embed into an X
// window of the host (XEmbed). GTK's main loop is iterated from the message thread by a timer, a
// bounded number of steps at a time, so a busy UI never stalls the host's own work.
//
// Message thread only; the library stays loaded until the process ends (GTK cannot be unloaded).
class Gtk2Toolkit : private juce::Timer
{
public:
    // The toolkit, initialised on the display; null (and the reason) when GTK 2 cannot be had.
    static Gtk2Toolkit* get (juce::String& whyNot);

    // A new plug (a GtkPlug not yet embedded anywhere) holding `widget`; shown by `show`.
    void* newPlug (void* widget);
    void show (void* plug);
    // The X window of a plug, for the host's embedding component.
    unsigned long plugWindow (void* plug);
    // The size the plug's content asks for.
    juce::Rectangle<int> requestedSize (void* plug);
    void destroy (void* plug);

private:
    Gtk2Toolkit() = default;
    bool load (juce::String& whyNot);
    void timerCallback() override;

    void* library = nullptr;
    int (*initCheck) (int*, char***) = nullptr;
    void* (*plugNew) (std::uint32_t) = nullptr;
    std::uint32_t (*plugGetId) (void*) = nullptr;
    void (*containerAdd) (void*, void*) = nullptr;
    void (*widgetShowAll) (void*) = nullptr;
    void (*widgetDestroy) (void*) = nullptr;
    void (*widgetSizeRequest) (void*, int*) = nullptr;
    int (*mainContextIteration) (void*, int) = nullptr;
};

} // namespace Brisant4
