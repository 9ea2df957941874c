// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/HostLogger.h"

#include <fcntl.h>
#include <unistd.h>

namespace Brisant4
{

// Writes each log line with write() to an append descriptor that is opened once and closed by the
// destructor. The open has no O_CREAT and relies on the base constructor, which runs first; if it
// fails, logMessage() uses the base class's own write.
HostLogger::HostLogger(const juce::File& file, const juce::String& welcomeMessage, juce::int64 maxInitialFileSizeBytes)
    : FileLogger(file, welcomeMessage, maxInitialFileSizeBytes),
      descriptor(::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CLOEXEC))
{
}

HostLogger::~HostLogger()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void HostLogger::logMessage(const juce::String& message)
{
    if (descriptor < 0)
    {
        FileLogger::logMessage(message);
        return;
    }

    const auto line = message + juce::newLine;
    const char* data = line.toRawUTF8();
    auto remaining = (ssize_t) line.getNumBytesAsUTF8();
    while (remaining > 0)
    {
        // write() may take only part of the line, so the loop continues after the bytes taken.
        const auto written = ::write(descriptor, data, (size_t) remaining);
        if (written <= 0)
            return;
        data += written;
        remaining -= written;
    }
}

} // namespace Brisant4
