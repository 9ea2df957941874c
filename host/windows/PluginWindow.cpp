// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/windows/PluginWindow.h"

namespace Brisant4
{

// Shows a processor's editor in a desktop window and makes resizing obey the limits the editor
// sets. The window's constructor creates the editor, takes it over as owned content and installs
// the constrainer. On a resize the constrainer looks the editor up afresh from the window's
// content, takes the frame off the proposed bounds, lets the editor's own constrainer decide and
// adds the frame back. Closing hides the window and keeps the editor.
juce::ComponentBoundsConstrainer* DecoratorConstrainer::getWrappedConstrainer() const
{
    if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(window.getContentComponent()))
        return editor->getConstrainer();
    return nullptr;
}

juce::BorderSize<int> DecoratorConstrainer::getAdditionalBorder() const
{
    juce::BorderSize<int> frame;
    if (auto* peer = window.getPeer())
        if (const auto size = peer->getFrameSizeIfPresent())
            frame = *size;

    const auto content = window.getContentComponentBorder();
    return { frame.getTop() + content.getTop(), frame.getLeft() + content.getLeft(),
             frame.getBottom() + content.getBottom(), frame.getRight() + content.getRight() };
}

void DecoratorConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                                       const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                                       bool isStretchingBottom, bool isStretchingRight)
{
    auto* wrapped = getWrappedConstrainer();
    if (wrapped == nullptr)
    {
        ComponentBoundsConstrainer::checkBounds(bounds, previousBounds, limits, isStretchingTop, isStretchingLeft,
                                                isStretchingBottom, isStretchingRight);
        return;
    }

    // With a border of 30 at the top and 10 elsewhere, bounds of 820 x 650 become 800 x 610
    // inside. If the editor caps the width at 700, the window ends up 720 x 650.
    const auto border = getAdditionalBorder();
    auto inner = border.subtractedFrom(bounds);
    wrapped->checkBounds(inner, border.subtractedFrom(previousBounds), limits, isStretchingTop, isStretchingLeft,
                         isStretchingBottom, isStretchingRight);
    bounds = border.addedTo(inner);
}

void DecoratorConstrainer::resizeStart()
{
    if (auto* wrapped = getWrappedConstrainer())
        wrapped->resizeStart();
}

void DecoratorConstrainer::resizeEnd()
{
    if (auto* wrapped = getWrappedConstrainer())
        wrapped->resizeEnd();
}

// Static because the constructor calls it before the base class is built. "Reverb" hosted as LV2
// becomes "Reverb (LV2)"; a processor that is not a plugin instance keeps its bare name.
juce::String PluginWindow::titleFor(juce::AudioProcessor& processor)
{
    auto title = processor.getName();
    if (auto* hosted = dynamic_cast<juce::AudioPluginInstance*>(&processor))
    {
        const auto format = hosted->getPluginDescription().pluginFormatName;
        if (format.isNotEmpty())
            title << " (" << format << ")";
    }
    return title;
}

PluginWindow::PluginWindow(juce::AudioProcessor& processor_, juce::OwnedArray<PluginWindow>& ownerList_)
    : DocumentWindow(titleFor(processor_),
                     juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
                     DocumentWindow::minimiseButton | DocumentWindow::closeButton, true),
      ownerList(ownerList_), processor(processor_)
{
    setUsingNativeTitleBar(true);
    setSize(400, 300);

    juce::AudioProcessorEditor* editor = nullptr;
    if (processor.hasEditor())
    {
        editor = processor.createEditorIfNeeded();
        // The generic editor is for a processor that claims an editor but returns none; one that
        // claims none gets an empty window.
        if (editor == nullptr)
            editor = new juce::GenericAudioProcessorEditor(processor);
    }

    if (editor != nullptr)
    {
        // The window now owns the editor, and true makes it take the editor's size in place of the
        // 400 x 300 set above.
        setContentOwned(editor, true);
        setResizable(editor->isResizable(), false);
        setConstrainer(&constrainer);
        editor->toFront(false);
        editor->repaint();
    }

    auto& random = juce::Random::getSystemRandom();
    const int x = random.nextInt(500);
    const int y = random.nextInt(500);
    setTopLeftPosition(x, y);

    setAlwaysOnTop(true);
    repaint();
    setVisible(true);
    shown = true;
}

PluginWindow::~PluginWindow()
{
    // Deletes the editor while constrainer and the other members still exist; the base destructor
    // runs only after they are gone.
    clearContentComponent();
}

void PluginWindow::closeButtonPressed()
{
    setVisible(false);
    shown = false;
}

} // namespace Brisant4
