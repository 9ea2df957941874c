// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <uv.h>

#include <concepts>
#include <utility>

namespace brisant {

// Owns one libuv handle: allocates it, and closes it and frees its memory in the close callback,
// once the loop is done with it (or at once when it was never initialised). The owner lives on
// the handle's loop thread.
//
// Two ways to let go: reset() closes the handle and forgets it at once, clearing its data so
// that a callback still queued for it finds no owner. close() is for an owner that has to know
// when libuv is done with the handle (a pending write's callback still reaches it, and the
// owner's own lifetime may end there): the handle stays owned, data and all, until its close
// callback frees it, empties this owner and then calls closed(data). A reset() while it closes
// lets go of it without that call.
template <typename Handle>
class UvHandle {
public:
    using Closed = void (*)(void* data);

    UvHandle() = default;
    ~UvHandle() { reset(); }
    UvHandle(const UvHandle&) = delete;
    UvHandle& operator=(const UvHandle&) = delete;
    UvHandle(UvHandle&& other) noexcept { take(other); }
    UvHandle& operator=(UvHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    // Allocates a handle and runs a uv_*_init function on it: init(loop, handle, args...). Returns
    // libuv's code; on failure the handle is freed and get() is null.
    template <typename Init, typename... Args>
    int init(Init initFunction, uv_loop_t* loop, Args&&... args)
    {
        reset();
        block = new Block;
        const int rc = initFunction(loop, &block->handle, std::forward<Args>(args)...);
        initialised = rc == 0;
        if (!initialised)
            reset();
        return rc;
    }

    // Starts a child process. uv_spawn initialises the handle even when it fails, so a failed
    // handle is closed like any other and get() is null; returns libuv's code.
    int spawn(uv_loop_t* loop, const uv_process_options_t* options)
        requires std::same_as<Handle, uv_process_t>
    {
        reset();
        block = new Block;
        initialised = true;
        const int rc = uv_spawn(loop, &block->handle, options);
        if (rc != 0)
            reset();
        return rc;
    }

    // Closes the handle (its memory goes in the close callback); get() is null afterwards.
    void reset()
    {
        if (block == nullptr)
            return;
        block->handle.data = nullptr;
        block->owner = nullptr;
        if (!initialised)
            delete block;
        else if (!closingNow)
            uv_close(asHandle(), &UvHandle::onClosed);
        block = nullptr;
        initialised = false;
        closingNow = false;
    }

    // Closes the handle but keeps it until its close callback, which then calls closed(data).
    // Nothing happens for an empty owner or a handle that closes already.
    void close(Closed closed)
    {
        if (block == nullptr || closingNow)
            return;
        if (!initialised) {
            reset();
            return;
        }
        closingNow = true;
        block->owner = this;
        block->closed = closed;
        uv_close(asHandle(), &UvHandle::onClosed);
    }

    bool closing() const { return closingNow; }
    Handle* get() const { return block == nullptr ? nullptr : &block->handle; }
    Handle* operator->() const { return get(); }
    explicit operator bool() const { return block != nullptr; }
    uv_handle_t* asHandle() const { return reinterpret_cast<uv_handle_t*>(get()); }
    uv_stream_t* asStream() const { return reinterpret_cast<uv_stream_t*>(get()); }

private:
    // The handle first, so that the close callback finds the rest from the handle's address.
    struct Block {
        Handle handle{};
        UvHandle* owner = nullptr;  // set only while close() waits for the callback
        Closed closed = nullptr;
    };

    static void onClosed(uv_handle_t* closedHandle)
    {
        auto* closedBlock = reinterpret_cast<Block*>(closedHandle);
        UvHandle* owner = closedBlock->owner;
        const Closed closed = closedBlock->closed;
        void* data = closedBlock->handle.data;
        delete closedBlock;
        if (owner == nullptr)
            return;
        owner->block = nullptr;
        owner->initialised = false;
        owner->closingNow = false;
        if (closed != nullptr)
            closed(data);
    }

    void take(UvHandle& other)
    {
        block = std::exchange(other.block, nullptr);
        initialised = std::exchange(other.initialised, false);
        closingNow = std::exchange(other.closingNow, false);
        if (block != nullptr && block->owner == &other)
            block->owner = this;
    }

    Block* block = nullptr;
    bool initialised = false;
    bool closingNow = false;
};

}  // namespace brisant
