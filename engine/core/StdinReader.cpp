// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/StdinReader.h"

#include "core/EventParsers.h"
#include "core/Log.h"

#include <string_view>

namespace brisant {

// Picks the libuv stream type that fits descriptor 0, starts reading, and turns each chunk into
// events for the bus. The stream's data holds a plain pointer to the EventManager, which must
// therefore outlive the reader. A failure at any step is logged and leaves the object idle instead
// of throwing.
StdinReader::StdinReader(EventManager& events, uv_loop_t* loop)
{
    constexpr uv_file kStdin = 0;
    const uv_handle_type kind = uv_guess_handle(kStdin);
    int rc = 0;
    if (kind == UV_TTY) {
        rc = tty.init(uv_tty_init, loop, kStdin, 1);
        if (rc == 0) {
            stream = tty.asStream();
            uv_tty_set_mode(tty.get(), UV_TTY_MODE_NORMAL);
        }
    } else if (kind == UV_NAMED_PIPE) {
        rc = pipe.init(uv_pipe_init, loop, 0);
        if (rc == 0) {
            stream = pipe.asStream();
            rc = uv_pipe_open(pipe.get(), kStdin);
        }
    } else {
        log::info("Standard input is neither a console nor a pipe; no commands are read from it.");
        return;
    }

    // For a pipe, stream is already set when uv_pipe_open fails, so rc has to be tested too.
    if (rc == 0 && stream != nullptr) {
        stream->data = &events;
        rc = uv_read_start(stream, &StdinReader::onAllocate, &StdinReader::onRead);
    }
    if (rc != 0) {
        log::warn("Can not read commands from standard input: {}", uv_strerror(rc));
        // Only one of the two was initialised; reset does nothing on the empty one.
        tty.reset();
        pipe.reset();
        stream = nullptr;
    }
}

StdinReader::~StdinReader()
{
    if (tty)
        uv_tty_reset_mode();
}

void StdinReader::onAllocate(uv_handle_t*, std::size_t suggestedSize, uv_buf_t* buffer)
{
    // onRead owns this buffer from here on and frees it on every path, also at end of input or on
    // an error.
    buffer->base = new char[suggestedSize];
    buffer->len = suggestedSize;
}

void StdinReader::onRead(uv_stream_t* stream, ssize_t bytesRead, const uv_buf_t* buffer)
{
    // End of input and read errors are not commands; libuv has stopped reading by then, so a
    // closed pipe cannot spin the loop.
    auto* events = static_cast<EventManager*>(stream->data);
    // Zero means that nothing was available right now, not end of input, which arrives as a
    // negative code.
    if (bytesRead > 0 && events != nullptr) {
        for (auto& event : parseEventLines(std::string_view(buffer->base, static_cast<std::size_t>(bytesRead))))
            events->dispatch(std::move(event));
    }
    delete[] buffer->base;
}

}  // namespace brisant
