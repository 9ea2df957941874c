// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/scanning/PluginLoadBlacklist.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Brisant4
{

namespace
{

// What the signal handlers need, set up before any signal can need it.
char markerPath[PATH_MAX] {};
// Plain arrays, because a signal handler must not allocate memory or build a juce::String; the
// zero fill also ends any path copied in with its last byte left alone.
char crashedPath[PATH_MAX] {};
// Set to 1 only between the writing of the marker in begin and its removal in endStep, so outside
// a step the handlers touch no file.
volatile std::sig_atomic_t markerActive = 0;

void removeMarkerAndTerminate (int signalNumber)
{
    // An ending the host was asked for is no crash of the plugin being loaded.
    if (markerActive != 0)
        ::unlink (markerPath);

    // The signal is blocked while its handler runs, so the raise stays pending until the handler
    // returns. By then the default action is back, and the process ends with the status the signal
    // would have given it anyway.
    std::signal (signalNumber, SIG_DFL);
    std::raise (signalNumber);
}

void noteCrashAndDie (int signalNumber)
{
    // Only a fault inside the host blames the plugin: a host killed from outside (SIGKILL, the
    // out-of-memory killer, a power cut) leaves its plain marker, which the next host does not
    // count. rename is async-signal-safe.
    if (markerActive != 0)
        ::rename (markerPath, crashedPath);

    std::signal (signalNumber, SIG_DFL);
    std::raise (signalNumber);
}

void installSignalHandlers (const juce::File& marker, const juce::File& crashed)
{
    // Copying one byte less than the size keeps the final zero. Both paths must be in place before
    // the handlers are registered below.
    std::strncpy (markerPath, marker.getFullPathName().toRawUTF8(), sizeof (markerPath) - 1);
    std::strncpy (crashedPath, crashed.getFullPathName().toRawUTF8(), sizeof (crashedPath) - 1);

    struct sigaction action {};
    action.sa_handler = removeMarkerAndTerminate;
    sigemptyset (&action.sa_mask);
    for (const int signalNumber : { SIGTERM, SIGHUP })
        sigaction (signalNumber, &action, nullptr);

    // Plugins are loaded and first run on the thread that builds the blacklist (the message
    // thread): an alternate stack there lets the crash note be written after a stack overflow too.
    static std::vector<char> alternateStack (std::max<std::size_t> (SIGSTKSZ, 64 * 1024));
    // The kernel keeps this address for the calling thread, hence the static vector: its memory
    // must outlive this function.
    stack_t stack {};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    sigaltstack (&stack, nullptr);

    struct sigaction crash {};
    crash.sa_handler = noteCrashAndDie;
    // Without SA_ONSTACK the handler would run on the normal stack, which has no room left after
    // an overflow, and the alternate stack would go unused.
    crash.sa_flags = SA_ONSTACK;
    sigemptyset (&crash.sa_mask);
    for (const int signalNumber : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS })
        sigaction (signalNumber, &crash, nullptr);
}

// Hosts sharing the data folder change the entries file one at a time.
class FolderLock
{
public:
    // O_CLOEXEC keeps the descriptor out of programs this host starts; an inherited copy would
    // keep the lock held after the destructor closed ours. The flock call blocks until the current
    // holder closes its descriptor.
    explicit FolderLock (const juce::File& file) : descriptor (::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (descriptor >= 0)
            ::flock (descriptor, LOCK_EX);
    }
    ~FolderLock()
    {
        if (descriptor >= 0)
            ::close (descriptor);
    }
    FolderLock (const FolderLock&) = delete;
    FolderLock& operator= (const FolderLock&) = delete;

private:
    int descriptor;
};

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
// belongs to another user. The pid > 0 test matters because kill treats 0 and negative numbers as
// process groups. A file name without a number parses as 0 and so counts as ended.
bool processIsAlive (int pid)
{
    return pid == (int) ::getpid() || (pid > 0 && (::kill (pid, 0) == 0 || errno == EPERM));
}

// Markers and stored entries share this element, so a crash marker can be turned into an entry
// attribute by attribute. The time is written in hexadecimal and read back by fileTimeOf: 255
// becomes "ff" and then 255 again.
std::unique_ptr<juce::XmlElement> entryXml (const juce::String& identifier, juce::int64 fileTime, const juce::String& reason)
{
    auto xml = std::make_unique<juce::XmlElement> ("PLUGIN");
    xml->setAttribute ("file", identifier);
    xml->setAttribute ("fileTime", juce::String::toHexString (fileTime));
    xml->setAttribute ("reason", reason);
    return xml;
}

juce::int64 fileTimeOf (const juce::XmlElement& xml)
{
    return xml.getStringAttribute ("fileTime").getHexValue64();
}

} // namespace

// The order matters: the handlers need their paths before any step begins, and old markers are
// added to the stored file before it is read. That read replaces the whole in-memory list, so
// entries just added are not held twice. The watchdog starts last, when the state it uses is
// ready.
PluginLoadBlacklist::PluginLoadBlacklist (juce::File dataFolder, std::chrono::milliseconds limit)
    : folder (std::move (dataFolder)),
      entriesFile (folder.getChildFile ("blacklisted-plugins.xml")),
      markerFile (folder.getChildFile ("loading-" + juce::String ((int) ::getpid()) + ".xml")),
      crashedFile (folder.getChildFile ("crashed-" + juce::String ((int) ::getpid()) + ".xml")),
      hangLimit (limit)
{
    installSignalHandlers (markerFile, crashedFile);
    takeOverMarkersOfEndedHosts();
    entries = readEntries();
    watchdog = std::thread ([this] { watch(); });
}

PluginLoadBlacklist::~PluginLoadBlacklist()
{
    {
        // Setting the flag under the lock means the watchdog cannot test it, miss the change and
        // then sleep through the notification.
        const std::lock_guard guard (lock);
        quitting = true;
    }
    wake.notify_all();
    watchdog.join();
}

PluginLoadBlacklist::Step PluginLoadBlacklist::begin (const juce::PluginDescription& description, const juce::String& what,
                                                      bool watchForHang)
{
    const Entry entry { description.fileOrIdentifier, description.lastFileModTime.toMilliseconds(),
                        description.name + " crashed the plugin host while " + what };

    auto xml = entryXml (entry.identifier, entry.fileTime, entry.reason);
    xml->setAttribute ("name", description.name);
    xml->setAttribute ("what", what);
    // The marker is written before markerActive is set, so a handler never acts on a file that is
    // still being written by this step.
    markerFile.replaceWithText (xml->toString());
    markerActive = 1;

    {
        const std::lock_guard guard (lock);
        running = entry;
        runningName = description.name;
        runningWhat = what;
        runningSince = std::chrono::steady_clock::now();
        declaredHung = false;
        watchingForHang = watchForHang;
        // The number tells this step from a later one, even of the same plugin, when the watchdog
        // checks back after letting go of the lock.
        ++stepNumber;
    }
    // Moves the watchdog from its open-ended wait to one that ends at this step's deadline.
    wake.notify_all();
    return Step (*this);
}

void PluginLoadBlacklist::endStep()
{
    // Cleared before the file is deleted, so that a fault from here on is not blamed on the
    // plugin.
    markerActive = 0;
    markerFile.deleteFile();

    std::optional<Entry> hung;
    {
        const std::lock_guard guard (lock);
        // The copy is taken before the reset, and `lock` is released before the entry is removed,
        // because remove takes `lock` itself and the mutex is not recursive.
        if (declaredHung)
            hung = running;
        running.reset();
        declaredHung = false;
    }

    // Slow, not hung after all.
    if (hung.has_value())
    {
        // If the watchdog holds this first, its entry is complete before the removal. If this side
        // comes first, the removal finds nothing, and the watchdog then sees the step gone and
        // adds nothing.
        const std::lock_guard changing (entriesChange);
        remove (hung->identifier, hung->fileTime);
        juce::Logger::writeToLog ("Removed " + hung->identifier + " from the blacklist: its step ended after all");
    }
}

// Identifier and modification time must both match: an entry stored for time 1000 does not refuse
// the same file at time 2000.
std::optional<juce::String> PluginLoadBlacklist::refusalFor (const juce::PluginDescription& description) const
{
    const std::lock_guard guard (lock);
    for (const auto& entry : entries)
        if (entry.identifier == description.fileOrIdentifier && entry.fileTime == description.lastFileModTime.toMilliseconds())
            return "it is blacklisted: " + entry.reason;
    return std::nullopt;
}

// One identifier can have entries for several file times; it is listed once.
juce::StringArray PluginLoadBlacklist::identifiers() const
{
    const std::lock_guard guard (lock);
    juce::StringArray result;
    for (const auto& entry : entries)
        result.addIfNotAlreadyThere (entry.identifier);
    return result;
}

void PluginLoadBlacklist::takeOverMarkersOfEndedHosts()
{
    for (const auto& found : juce::RangedDirectoryIterator (folder, false, "loading-*.xml;crashed-*.xml", juce::File::findFiles))
    {
        const auto marker = found.getFile();
        const auto name = marker.getFileNameWithoutExtension();
        // This host's own process number counts as alive, as do hosts still running beside it, so
        // their markers stay untouched.
        if (processIsAlive (name.fromFirstOccurrenceOf ("-", false, false).getIntValue()))
            continue;

        // A marker cut short by the crash itself names no plugin: nothing to blame. A plain
        // marker is a host ended from outside in the middle of the step: not the plugin's fault.
        const auto xml = juce::parseXML (marker);
        const bool named = xml != nullptr && xml->getStringAttribute ("file").isNotEmpty();
        if (named && name.startsWith ("crashed-"))
            add ({ xml->getStringAttribute ("file"), fileTimeOf (*xml), xml->getStringAttribute ("reason") },
                 xml->getStringAttribute ("name"));
        else if (named)
            juce::Logger::writeToLog ("A plugin host was ended from outside while " + xml->getStringAttribute ("name")
                                      + " was " + xml->getStringAttribute ("what") + "; it is not blacklisted");

        // Deleted whether or not it led to an entry, so the same ending is not counted again at
        // the next start.
        marker.deleteFile();
    }
}

void PluginLoadBlacklist::add (const Entry& entry, const juce::String& name)
{
    {
        const FolderLock held (folder.getChildFile ("blacklisted-plugins.lock"));
        // The file is read again under the folder lock instead of being written from `entries`,
        // which would drop what other hosts have stored since this one started. The lock is on a
        // separate file because saving replaces the entries file itself.
        auto stored = readEntries();
        stored.push_back (entry);
        writeEntries (stored);
    }
    {
        const std::lock_guard guard (lock);
        entries.push_back (entry);
    }

    const auto line = "Blacklisted " + name + " (" + entry.identifier + "): " + entry.reason;
    juce::Logger::writeToLog (line);
    writeScanLog ("|-> " + line);
}

// Callers must not hold `lock`, which is taken here after the file is saved. The reason plays no
// part in the match, so endStep can pass the running step's entry although the watchdog stored it
// with other words.
void PluginLoadBlacklist::remove (const juce::String& identifier, juce::int64 fileTime)
{
    const auto matches = [&] (const Entry& entry) { return entry.identifier == identifier && entry.fileTime == fileTime; };
    {
        const FolderLock held (folder.getChildFile ("blacklisted-plugins.lock"));
        auto stored = readEntries();
        stored.erase (std::remove_if (stored.begin(), stored.end(), matches), stored.end());
        writeEntries (stored);
    }
    const std::lock_guard guard (lock);
    entries.erase (std::remove_if (entries.begin(), entries.end(), matches), entries.end());
}

// A missing or unparsable file, or one with another root tag, gives an empty list; entries without
// an identifier are skipped.
std::vector<PluginLoadBlacklist::Entry> PluginLoadBlacklist::readEntries() const
{
    std::vector<Entry> result;
    if (const auto xml = juce::parseXMLIfTagMatches (entriesFile, "BLACKLIST"))
        for (const auto* child : xml->getChildWithTagNameIterator ("PLUGIN"))
            if (child->getStringAttribute ("file").isNotEmpty())
                result.push_back ({ child->getStringAttribute ("file"), fileTimeOf (*child), child->getStringAttribute ("reason") });
    return result;
}

void PluginLoadBlacklist::writeEntries (const std::vector<Entry>& stored) const
{
    juce::XmlElement xml ("BLACKLIST");
    for (const auto& entry : stored)
        xml.addChildElement (entryXml (entry.identifier, entry.fileTime, entry.reason).release());

    // A failed save is only logged: add and remove still update the list in memory, which holds
    // for this host's lifetime.
    if (! entriesFile.replaceWithText (xml.toString()))
        juce::Logger::writeToLog ("Could not save the plugin blacklist to " + entriesFile.getFullPathName());
}

void PluginLoadBlacklist::watch()
{
    std::unique_lock guard (lock);
    while (! quitting)
    {
        // Nothing to time: no step, a step not watched, or one already declared hung, which must
        // not be added a second time. The wait releases `lock` while it sleeps.
        if (! running.has_value() || ! watchingForHang || declaredHung)
        {
            wake.wait (guard);
            continue;
        }

        // Worked out anew after each wake-up, since another step may have begun. With a limit of
        // 30 s, a step begun at 100 s is due at 130 s.
        const auto deadline = runningSince + hangLimit;
        if (std::chrono::steady_clock::now() < deadline)
        {
            wake.wait_until (guard, deadline);
            continue;
        }

        declaredHung = true;
        auto entry = *running;
        const auto name = runningName;
        const auto step = stepNumber;
        // A limit of 30000 ms reads as "30.0 s" here.
        entry.reason = name + " hung the plugin host for more than "
                     + juce::String (std::chrono::duration<double> (hangLimit).count(), 1) + " s while " + runningWhat;
        // Released first because entriesChange is taken before `lock`, never the other way round,
        // and because add locks `lock` itself.
        guard.unlock();
        {
            // The step may have ended meanwhile; then it was only slow.
            const std::lock_guard changing (entriesChange);
            bool stillRunning;
            {
                const std::lock_guard again (lock);
                stillRunning = running.has_value() && stepNumber == step;
            }
            if (stillRunning)
                add (entry, name);
        }
        guard.lock();
    }
}

void PluginLoadBlacklist::writeScanLog (const juce::String& line) const
{
    folder.getChildFile ("doscan.txt").appendText (line + "\n", false, false, "\n");
}

} // namespace Brisant4
