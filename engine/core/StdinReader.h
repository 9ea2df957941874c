// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/EventManager.h"
#include "core/UvHandle.h"

#include <uv.h>

namespace brisant {

// Reads the front-end's textual commands from standard input on the loop and dispatches the
// events they name, one per line of each read. A console is read in line mode, a pipe or socket
// as a stream; any other standard input (a regular file, /dev/null, a closed descriptor) is not
// read at all.
class StdinReader {
public:
    StdinReader(EventManager& events, uv_loop_t* loop);
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

private:
    static void onAllocate(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buffer);
    static void onRead(uv_stream_t* stream, ssize_t bytesRead, const uv_buf_t* buffer);

    UvHandle<uv_tty_t> tty;    // descriptor 0 when it is a console
    UvHandle<uv_pipe_t> pipe;  // descriptor 0 when it is a pipe or a socket
    uv_stream_t* stream = nullptr;  // the one of them that reads, or null
};

}  // namespace brisant
