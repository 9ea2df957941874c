// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/UvHandle.h"

#include <gtest/gtest.h>

namespace brisant {
namespace {

// A private loop: uv_loop_close reports UV_EBUSY while any handle is still open or was freed
// without being closed.
class UvHandleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uv_loop_init(&loop), 0); }
    void TearDown() override { EXPECT_EQ(uv_loop_close(&loop), 0) << "a handle was left in the loop"; }
    void finishClosing() { uv_run(&loop, UV_RUN_NOWAIT); }

    uv_loop_t loop{};
};

// Owns two handles and frees itself with the last of them, as a connection does.
struct SelfFreeing {
    UvHandle<uv_timer_t> first;
    UvHandle<uv_timer_t> second;
    bool* freed = nullptr;

    ~SelfFreeing() { *freed = true; }

    static void onClosed(void* data)
    {
        auto* self = static_cast<SelfFreeing*>(data);
        if (!self->first && !self->second)
            delete self;
    }
};

TEST_F(UvHandleTest, CloseKeepsTheHandleAndItsDataUntilTheCallbackFreesTheOwner)
{
    bool freed = false;
    auto* owner = new SelfFreeing;
    owner->freed = &freed;
    for (auto* handle : {&owner->first, &owner->second}) {
        ASSERT_EQ(handle->init(uv_timer_init, &loop), 0);
        (*handle)->data = owner;
    }
    owner->first.close(&SelfFreeing::onClosed);
    owner->second.close(&SelfFreeing::onClosed);
    owner->second.close(&SelfFreeing::onClosed);  // a second request changes nothing

    // Until libuv is done, the handles are still there for callbacks that run before the close.
    EXPECT_TRUE(owner->first.closing());
    EXPECT_EQ(owner->first->data, owner);
    EXPECT_FALSE(freed);
    finishClosing();
    EXPECT_TRUE(freed);
}

TEST_F(UvHandleTest, ResetWhileClosingLetsGoWithoutTheCallback)
{
    static int calls = 0;
    calls = 0;
    UvHandle<uv_timer_t> timer;
    ASSERT_EQ(timer.init(uv_timer_init, &loop), 0);
    timer.close([](void*) { ++calls; });
    timer.reset();
    EXPECT_FALSE(timer);
    finishClosing();
    EXPECT_EQ(calls, 0);
}

TEST_F(UvHandleTest, AMoveWhileClosingHandsTheCallbackToTheNewOwner)
{
    static int calls = 0;
    calls = 0;
    UvHandle<uv_timer_t> timer;
    ASSERT_EQ(timer.init(uv_timer_init, &loop), 0);
    timer->data = &calls;
    timer.close([](void* data) { ++*static_cast<int*>(data); });
    UvHandle<uv_timer_t> moved(std::move(timer));
    EXPECT_FALSE(timer);
    EXPECT_TRUE(moved.closing());
    finishClosing();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(moved);
}

// uv_spawn initialises the handle even when the program cannot start: it has to be closed, not
// just freed, or the loop keeps a dangling handle.
TEST_F(UvHandleTest, FailedInitsLeaveNothingInTheLoop)
{
    char program[] = "/nonexistent/brisant-test-program";
    char* args[] = {program, nullptr};
    uv_process_options_t options{};
    options.file = program;
    options.args = args;
    UvHandle<uv_process_t> process;
    EXPECT_NE(process.spawn(&loop, &options), 0);
    EXPECT_FALSE(process);

    UvHandle<uv_poll_t> poll;
    EXPECT_NE(poll.init(uv_poll_init, &loop, -1), 0);
    EXPECT_FALSE(poll);
    finishClosing();
}

}  // namespace
}  // namespace brisant
