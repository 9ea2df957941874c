// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Brisant4
{

class PluginWindow;

// Lets the user resize a plugin window only as far as the plugin's editor allows: the editor's
// own constraints are applied to the window's bounds minus its frame and border.
class DecoratorConstrainer : public juce::ComponentBoundsConstrainer
{
public:
    explicit DecoratorConstrainer(PluginWindow& window) : window(window) {}

    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;
    void resizeStart() override;
    void resizeEnd() override;

private:
    juce::ComponentBoundsConstrainer* getWrappedConstrainer() const;
    juce::BorderSize<int> getAdditionalBorder() const;

    PluginWindow& window;
};

// Always-on-top window showing a slot's plugin editor. Closing it only hides it; it is deleted
// with its slot. Message thread only.
class PluginWindow : public juce::DocumentWindow
{
public:
    PluginWindow(juce::AudioProcessor& processor, juce::OwnedArray<PluginWindow>& ownerList);
    ~PluginWindow() override;

    float getDesktopScaleFactor() const override { return 1.0f; }
    void closeButtonPressed() override;

    juce::OwnedArray<PluginWindow>& ownerList;
    juce::AudioProcessor& processor;
    bool shown = false;
    DecoratorConstrainer constrainer { *this };

private:
    static juce::String titleFor(juce::AudioProcessor& processor);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginWindow)
};

} // namespace Brisant4
