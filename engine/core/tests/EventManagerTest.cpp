// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/EventManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brisant {
namespace {

// Runs the default loop until a listener stops it, or fails after a deadline.
void runLoopUntilStopped(uv_loop_t* loop)
{
    // The timer lives on this stack frame, so the loop must have finished with it before the
    // function returns.
    uv_timer_t deadline;
    uv_timer_init(loop, &deadline);
    // Fires once after 10 seconds (repeat 0), so a lost event fails the test instead of hanging
    // it.
    uv_timer_start(&deadline, [](uv_timer_t* timer) {
        ADD_FAILURE() << "the loop was not stopped in time";
        uv_stop(timer->loop);
    }, 10000, 0);
    uv_run(loop, UV_RUN_DEFAULT);
    // uv_close only requests the close; the extra turn of the loop completes it while the timer's
    // memory is still valid.
    uv_close(reinterpret_cast<uv_handle_t*>(&deadline), nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
}

TEST(EventManager, RunsListenersOnTheLoopThreadInSubscriptionOrder)
{
    uv_loop_t* loop = uv_default_loop();
    // Declared outside the inner block because the listeners hold references to it and it is
    // checked after the bus is gone.
    std::vector<std::string> calls;
    const auto loopThread = std::this_thread::get_id();
    {
        EventManager events;
        events.subscribe("RequestShowGuiEvent", [&](const std::shared_ptr<Event>& e) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            EXPECT_EQ(e->dispatchedBy, &events);
            calls.push_back("show-1");
        });
        events.subscribe("RequestShowGuiEvent", [&](const std::shared_ptr<Event>&) { calls.push_back("show-2"); });
        events.subscribe("RequestExitEvent", [&](const std::shared_ptr<Event>&) {
            calls.push_back("exit");
            uv_stop(loop);
        });

        // Dispatching from a second thread gives the thread check in the first listener its
        // meaning: the listener must still run on the loop's thread.
        std::thread producer([&] {
            events.dispatch(std::make_shared<RequestShowGuiEvent>());
            events.dispatch(std::make_shared<DidExitEvent>());  // no listener: dropped
            events.dispatch(nullptr);
            events.dispatch(std::make_shared<RequestExitEvent>());
        });
        // Joined before the loop runs, so all four dispatches are made before the first listener
        // is called.
        producer.join();
        runLoopUntilStopped(loop);
    }
    // The bus was destroyed at the end of the block; this turn lets the loop finish closing its
    // handle before uv_loop_alive is checked.
    uv_run(loop, UV_RUN_NOWAIT);
    EXPECT_EQ(calls, (std::vector<std::string>{"show-1", "show-2", "exit"}));
    EXPECT_EQ(uv_loop_alive(loop), 0) << "the wake-up handle must be closed with the bus";
}

TEST(EventManager, AListenerMayDispatchToTheSameBus)
{
    uv_loop_t* loop = uv_default_loop();
    int hidden = 0;
    {
        EventManager events;
        // The first event's listener dispatches the second from inside the loop, and only the
        // second one's listener stops it. A bus that held its lock while calling listeners would
        // hang here.
        events.subscribe("RequestShowGuiEvent", [&](const std::shared_ptr<Event>&) {
            events.dispatch(std::make_shared<RequestHideGuiEvent>());
        });
        events.subscribe("RequestHideGuiEvent", [&](const std::shared_ptr<Event>&) {
            ++hidden;
            uv_stop(loop);
        });
        events.dispatch(std::make_shared<RequestShowGuiEvent>());
        runLoopUntilStopped(loop);
    }
    uv_run(loop, UV_RUN_NOWAIT);
    // Exactly one: the show event was dispatched once, and its listener dispatches one hide event.
    EXPECT_EQ(hidden, 1);
}

}  // namespace
}  // namespace brisant
