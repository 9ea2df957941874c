#include "StdinReader.h"

#include "EventParsers.h"
#include "Log.h"

#include <string_view>

namespace brisant {

namespace {

void closeAndDelete(uv_handle_t* handle)
{
    uv_close(handle, [](uv_handle_t* closed) {
        if (closed->type == UV_TTY)
            delete reinterpret_cast<uv_tty_t*>(closed);
        else
            delete reinterpret_cast<uv_pipe_t*>(closed);
    });
}

}  // namespace

StdinReader::StdinReader(EventManager& events, uv_loop_t* loop)
{
    constexpr uv_file kStdin = 0;
    const uv_handle_type kind = uv_guess_handle(kStdin);
    int rc = 0;
    if (kind == UV_TTY) {
        auto* tty = new uv_tty_t;
        rc = uv_tty_init(loop, tty, kStdin, 1);
        if (rc != 0) {
            delete tty;
        } else {
            stream = reinterpret_cast<uv_stream_t*>(tty);
            isTty = true;
            uv_tty_set_mode(tty, UV_TTY_MODE_NORMAL);
        }
    } else if (kind == UV_NAMED_PIPE) {
        auto* pipe = new uv_pipe_t;
        rc = uv_pipe_init(loop, pipe, 0);
        if (rc != 0) {
            delete pipe;
        } else {
            stream = reinterpret_cast<uv_stream_t*>(pipe);
            rc = uv_pipe_open(pipe, kStdin);
        }
    } else {
        log::info("Standard input is neither a console nor a pipe; no commands are read from it.");
        return;
    }

    if (rc == 0 && stream != nullptr) {
        stream->data = &events;
        rc = uv_read_start(stream, &StdinReader::onAllocate, &StdinReader::onRead);
    }
    if (rc != 0) {
        log::warn("Can not read commands from standard input: {}", uv_strerror(rc));
        if (stream != nullptr) {
            closeAndDelete(reinterpret_cast<uv_handle_t*>(stream));
            stream = nullptr;
        }
    }
}

StdinReader::~StdinReader()
{
    if (stream == nullptr)
        return;
    if (isTty)
        uv_tty_reset_mode();
    stream->data = nullptr;
    closeAndDelete(reinterpret_cast<uv_handle_t*>(stream));
}

void StdinReader::onAllocate(uv_handle_t*, std::size_t suggestedSize, uv_buf_t* buffer)
{
    buffer->base = new char[suggestedSize];
    buffer->len = suggestedSize;
}

void StdinReader::onRead(uv_stream_t* stream, ssize_t bytesRead, const uv_buf_t* buffer)
{
    // End of input and read errors are not commands; libuv has stopped reading by then, so a
    // closed pipe cannot spin the loop.
    auto* events = static_cast<EventManager*>(stream->data);
    if (bytesRead > 0 && events != nullptr) {
        for (auto& event : parseEventLines(std::string_view(buffer->base, static_cast<std::size_t>(bytesRead))))
            events->dispatch(std::move(event));
    }
    delete[] buffer->base;
}

}  // namespace brisant
