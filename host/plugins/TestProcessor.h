// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Boilerplate shared by the test plugins: no programs, no MIDI, no tail, optional generic editor.
class TestProcessor : public juce::AudioProcessor
{
public:
    // A derived plugin hands over its default buses and the editor flag, then supplies
    // processBlock and isBusesLayoutSupported. The flag is const, so hasEditor and createEditor
    // agree for the life of the object.
    TestProcessor(const BusesProperties& buses, bool withEditor) : juce::AudioProcessor(buses), withEditor(withEditor) {}

    // JucePlugin_Name is a macro of the plugin's build, so each plugin compiled with this header
    // reports its own name.
    const juce::String getName() const override { return JucePlugin_Name; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    // Some hosts cope badly with a count of zero, so one unnamed program is reported.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    void prepareToPlay(double, int) override {}
    void releaseResources() override {}

    bool hasEditor() const override { return withEditor; }
    juce::AudioProcessorEditor* createEditor() override
    {
        return withEditor ? new juce::GenericAudioProcessorEditor(*this) : nullptr;
    }

    // Without an override a plugin saves no state and ignores what it is given.
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

protected:
    // Compares the main buses alone, for exact equality; further buses are not looked at.
    static bool isLayout(const BusesLayout& layouts, const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        return layouts.getMainInputChannelSet() == in && layouts.getMainOutputChannelSet() == out;
    }

private:
    const bool withEditor;
};
