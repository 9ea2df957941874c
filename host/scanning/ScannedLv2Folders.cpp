// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/ScannedLv2Folders.h"

#include "host/scanning/HostDataFolder.h"

namespace Brisant4
{

namespace
{

juce::File listFile()
{
    return hostDataFolder().getChildFile ("lv2-folders.txt");
}

} // namespace

void rememberScannedLv2Folders (const juce::FileSearchPath& folders)
{
    juce::StringArray lines;
    for (int i = 0; i < folders.getNumPaths(); ++i)
        lines.add (folders[i].getFullPathName());

    // A failed write is only logged: the caller gets no result and carries on.
    if (! listFile().replaceWithText (lines.joinIntoString ("\n") + "\n"))
        juce::Logger::writeToLog ("Could not save the scanned LV2 folders to " + listFile().getFullPathName());
}

juce::FileSearchPath scannedLv2Folders()
{
    juce::StringArray lines;
    listFile().readLines (lines);

    // Only absolute folders: a damaged line must not make the host read the working directory.
    juce::FileSearchPath folders;
    for (const auto& line : lines)
        if (juce::File::isAbsolutePath (line.trim()))
            folders.add (juce::File (line.trim()));
    return folders;
}

} // namespace Brisant4
