// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "websocket/WebsocketConnection.h"

#include "core/UvHandle.h"

#include <uv.h>

#include <unordered_set>

namespace brisant {

// The listening socket and the connections it accepted, on one libuv loop.
class WebsocketServer {
public:
    WebsocketServer(uv_loop_t* loop, const ServerSettings& settings, ConnectionHandler& handler);
    // Stops listening and drops every connection without a closing handshake and without events.
    ~WebsocketServer();
    WebsocketServer(const WebsocketServer&) = delete;
    WebsocketServer& operator=(const WebsocketServer&) = delete;

    // Binds and listens; returns the bound port, or -1 when that failed.
    int listen(const char* host, int port);

private:
    void onConnection(int status);

    uv_loop_t* loop;
    const ServerSettings settings;
    ConnectionHandler& handler;
    UvHandle<uv_tcp_t> listener;
    std::unordered_set<WebsocketConnection*> connections;
};

}  // namespace brisant
