#pragma once

#include <uv.h>

#include <utility>

namespace brisant {

// Owns one libuv handle: allocates it, and when released closes it and frees its memory in the
// close callback, once the loop is done with it (or at once when it was never initialised). The
// owner lives on the handle's loop thread; the handle's data is cleared on release, so a
// callback still queued for it finds no owner.
template <typename Handle>
class UvHandle {
public:
    UvHandle() = default;
    ~UvHandle() { reset(); }
    UvHandle(const UvHandle&) = delete;
    UvHandle& operator=(const UvHandle&) = delete;
    UvHandle(UvHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)), initialised(other.initialised) {}
    UvHandle& operator=(UvHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            handle = std::exchange(other.handle, nullptr);
            initialised = other.initialised;
        }
        return *this;
    }

    // Allocates a handle and runs a uv_*_init function on it: init(loop, handle, args...). Returns
    // libuv's code; on failure the handle is freed and get() is null.
    template <typename Init, typename... Args>
    int init(Init initFunction, uv_loop_t* loop, Args&&... args)
    {
        reset();
        handle = new Handle{};
        const int rc = initFunction(loop, handle, std::forward<Args>(args)...);
        initialised = rc == 0;
        if (!initialised)
            reset();
        return rc;
    }

    // Closes the handle (its memory goes in the close callback); get() is null afterwards.
    void reset()
    {
        if (handle == nullptr)
            return;
        handle->data = nullptr;
        if (initialised)
            uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* closed) { delete reinterpret_cast<Handle*>(closed); });
        else
            delete handle;
        handle = nullptr;
        initialised = false;
    }

    Handle* get() const { return handle; }
    Handle* operator->() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }
    uv_handle_t* asHandle() const { return reinterpret_cast<uv_handle_t*>(handle); }
    uv_stream_t* asStream() const { return reinterpret_cast<uv_stream_t*>(handle); }

private:
    Handle* handle = nullptr;
    bool initialised = false;
};

}  // namespace brisant
