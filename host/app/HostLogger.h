// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace Brisant4
{

// The library's file logger (same file, trimming and welcome block) with a cheaper line write:
// one append to a descriptor kept open instead of reopening the file for every line, which cost
// more than the rest of an audio message's trip through the host. Appends stay whole lines when
// several hosts share the file. Any thread.
class HostLogger final : public juce::FileLogger
{
public:
    HostLogger(const juce::File& file, const juce::String& welcomeMessage, juce::int64 maxInitialFileSizeBytes);
    ~HostLogger() override;

    void logMessage(const juce::String& message) override;

private:
    int descriptor = -1;
};

} // namespace Brisant4
