// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/windows/Gtk2Toolkit.h"

#include <dlfcn.h>

namespace Brisant4
{

namespace
{

// Xlib's error handlers are one per process, for every display connection in it. GTK installs its
// own at start, which ends the process on any error it did not expect, the host's own windows'
// harmless ones included; the host's handler is put back and GTK's kept for GTK's connection.
using ErrorHandler = int (*) (void*, void*);
using IoErrorHandler = int (*) (void*);
ErrorHandler (*setErrorHandler) (ErrorHandler) = nullptr;
IoErrorHandler (*setIoErrorHandler) (IoErrorHandler) = nullptr;
ErrorHandler hostErrors = nullptr, gtkErrors = nullptr;
IoErrorHandler hostIoErrors = nullptr, gtkIoErrors = nullptr;
void* gtkDisplay = nullptr;

int onError (void* display, void* event)
{
    const auto handler = display == gtkDisplay ? gtkErrors : hostErrors;
    return handler != nullptr ? handler (display, event) : 0;
}

int onIoError (void* display)
{
    const auto handler = display == gtkDisplay ? gtkIoErrors : hostIoErrors;
    return handler != nullptr ? handler (display) : 0;
}

} // namespace

Gtk2Toolkit* Gtk2Toolkit::get (juce::String& whyNot)
{
    // Tried once: a failed load is not retried by every editor.
    static juce::String failure;
    static Gtk2Toolkit* const toolkit = [] {
        auto* candidate = new Gtk2Toolkit();
        if (candidate->load (failure))
            return candidate;
        delete candidate;
        return static_cast<Gtk2Toolkit*> (nullptr);
    }();

    whyNot = failure;
    return toolkit;
}

bool Gtk2Toolkit::load (juce::String& whyNot)
{
    if (dlopen ("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD) != nullptr)
    {
        whyNot = "GTK 3 is already loaded, and GTK 2 cannot join it in one process";
        return false;
    }

    library = dlopen ("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr)
    {
        whyNot = "GTK 2 is not installed (" + juce::String (dlerror()) + ")";
        return false;
    }

    const auto find = [this] (auto& function, const char* name)
    {
        function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (dlsym (library, name));
        return function != nullptr;
    };

    if (! (find (initCheck, "gtk_init_check") && find (plugNew, "gtk_plug_new") && find (plugGetId, "gtk_plug_get_id")
           && find (containerAdd, "gtk_container_add") && find (widgetShowAll, "gtk_widget_show_all")
           && find (widgetDestroy, "gtk_widget_destroy") && find (widgetSizeRequest, "gtk_widget_size_request")
           && find (mainContextIteration, "g_main_context_iteration")))
    {
        whyNot = "GTK 2 lacks a function the host uses";
        return false;
    }

    void* (*defaultDisplay)() = nullptr;
    void* xlib = dlopen ("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (! find (defaultDisplay, "gdk_x11_get_default_xdisplay") || xlib == nullptr
        || (setErrorHandler = reinterpret_cast<decltype (setErrorHandler)> (dlsym (xlib, "XSetErrorHandler"))) == nullptr
        || (setIoErrorHandler = reinterpret_cast<decltype (setIoErrorHandler)> (dlsym (xlib, "XSetIOErrorHandler"))) == nullptr)
    {
        whyNot = "GTK 2 or Xlib lacks a function the host uses";
        return false;
    }

    hostErrors = setErrorHandler (nullptr);
    setErrorHandler (hostErrors);
    hostIoErrors = setIoErrorHandler (nullptr);
    setIoErrorHandler (hostIoErrors);

    // GTK opens a display connection of its own, on the same display as the host's windows.
    const auto opened = initCheck (nullptr, nullptr) != 0;
    gtkErrors = setErrorHandler (&onError);
    gtkIoErrors = setIoErrorHandler (&onIoError);

    if (! opened)
    {
        whyNot = "GTK 2 cannot open the display";
        return false;
    }
    gtkDisplay = defaultDisplay();

    startTimer (15);
    return true;
}

void* Gtk2Toolkit::newPlug (void* widget)
{
    // The content is shown at once (hidden widgets ask for no room); the plug maps only when shown.
    auto* plug = plugNew (0);
    containerAdd (plug, widget);
    widgetShowAll (widget);
    return plug;
}

void Gtk2Toolkit::show (void* plug)
{
    widgetShowAll (plug);
}

unsigned long Gtk2Toolkit::plugWindow (void* plug)
{
    return plugGetId (plug);
}

juce::Rectangle<int> Gtk2Toolkit::requestedSize (void* plug)
{
    int requisition[2] {}; // GtkRequisition: width, height
    widgetSizeRequest (plug, requisition);
    return { requisition[0], requisition[1] };
}

void Gtk2Toolkit::destroy (void* plug)
{
    widgetDestroy (plug);
}

void Gtk2Toolkit::timerCallback()
{
    // Pending GTK work, at most a bounded batch per tick.
    for (int step = 0; step < 64 && mainContextIteration (nullptr, 0) != 0; ++step)
    {
    }
}

} // namespace Brisant4
