// SPDX-License-Identifier: GPL-3.0-or-later
// describe-vst3 BUNDLE...: writes one XML plugin description per plugin class found, each
// followed by a line holding only "%%".
#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

int main(int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    int status = 0;

    for (int i = 1; i < argc; ++i)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, juce::File::getCurrentWorkingDirectory().getChildFile(argv[i]).getFullPathName());
        if (found.isEmpty())
        {
            std::cerr << "no plugin class in " << argv[i] << "\n";
            status = 1;
        }
        for (auto* description : found)
            std::cout << description->createXml()->toString() << "\n%%\n";
    }
    return status;
}
