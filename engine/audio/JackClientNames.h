// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace brisant {

// The names of the JACK clients this process has open (the stream's, the backend's probe), as the
// server granted them: JACK tells no client which process another belongs to, so the device watch
// asks here whether a client that came is the engine's own.
//
// Threads: any (one mutex).
class JackClientNames {
public:
    void add(const std::string& name)
    {
        std::lock_guard hold(lock);
        names.insert(name);
    }
    void remove(const std::string& name)
    {
        std::lock_guard hold(lock);
        if (auto at = names.find(name); at != names.end())
            names.erase(at);
    }
    bool has(const std::string& name) const
    {
        std::lock_guard hold(lock);
        return names.count(name) != 0;
    }

private:
    mutable std::mutex lock;
    std::multiset<std::string> names;
};

}  // namespace brisant
