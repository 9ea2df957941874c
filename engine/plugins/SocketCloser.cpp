// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/SocketCloser.h"

#include "core/Log.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace brisant {

// Runs nng_close on a detached thread and tracks it through an entry shared by that thread and the
// list, so either side may drop it first. Finished entries are pruned on the next close.
void SocketCloser::close(nng_socket socket, std::shared_ptr<void> keepAlive)
{
    std::erase_if(closings, [](const std::shared_ptr<Closing>& closing) {
        std::lock_guard guard(closing->lock);
        return closing->done;
    });
    auto closing = std::make_shared<Closing>();
    closings.push_back(closing);
    std::thread([socket, keepAlive = std::move(keepAlive), closing] {
        // Called without the lock, so a hanging close cannot block await or stillClosing.
        nng_close(socket);
        std::lock_guard guard(closing->lock);
        closing->done = true;
        closing->finished.notify_all();
    }).detach();
}

void SocketCloser::await(std::chrono::milliseconds grace)
{
    // One deadline serves all entries: three stuck sockets with a 500 ms grace cost about 500 ms,
    // not 1500.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::size_t stuck = 0;
    for (const auto& closing : closings) {
        std::unique_lock guard(closing->lock);
        if (!closing->finished.wait_until(guard, deadline, [&] { return closing->done; }))
            ++stuck;
    }
    // Threads still stuck keep their own entry alive through their captured pointer.
    closings.clear();
    if (stuck > 0)
        log::err("{} plugin host socket(s) did not close within {} ms; left open until the engine exits", stuck,
                 grace.count());
}

std::size_t SocketCloser::stillClosing()
{
    return static_cast<std::size_t>(std::count_if(closings.begin(), closings.end(), [](const auto& closing) {
        std::lock_guard guard(closing->lock);
        return !closing->done;
    }));
}

}  // namespace brisant
