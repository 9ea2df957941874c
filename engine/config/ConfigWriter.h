// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brisant {

// Puts config.json on the disk. writeNow replaces the file so that a crash or a full disk leaves
// the previous one whole, and says how it went in the log. A ConfigWriter object does the same on
// a thread of its own, so that the loop never waits for the disk: texts handed to it while one
// is being written wait, and only the newest of them is written.
//
// Threads: writeNow on any thread. hand() from one thread at a time (the loop's); the writer's
// thread does the writing; finish() and the destructor on the handing thread.
class ConfigWriter {
public:
    ConfigWriter();
    ~ConfigWriter();  // finish()
    ConfigWriter(const ConfigWriter&) = delete;
    ConfigWriter& operator=(const ConfigWriter&) = delete;

    // Writes text to path at once; logs "Config written out, at {path}" or the failure.
    static bool writeNow(const std::string& path, const std::string& text);
    // Replaces the file at path with text, without a log line.
    static bool replace(const std::string& path, const std::string& text);

    // Replaces the text that waits for the thread, if any.
    void hand(std::string path, std::string text);
    // Waits until every text handed over is on the disk (or failed) and ends the thread.
    void finish();
    // Whether the last write the thread did failed: the document is then still to be saved.
    bool lastWriteFailed() const { return failed.load(); }

private:
    struct Pending {
        std::string path;
        std::string text;
    };
    void run();

    std::mutex lock;
    std::condition_variable wake;
    std::optional<Pending> pending;  // under lock
    bool stopping = false;           // under lock
    std::atomic<bool> failed{false};
    std::thread thread;
};

}  // namespace brisant
