// SPDX-License-Identifier: GPL-3.0-or-later
#include "websocket/WebsocketServer.h"

#include "core/Log.h"

#include <csignal>

namespace brisant {

// Owns the listening socket and tracks its live connections. Each accepted connection enters the
// set and takes itself out through the released callback when it starts to close; the destructor
// drops those that remain.
WebsocketServer::WebsocketServer(uv_loop_t* loop, const ServerSettings& settings, ConnectionHandler& handler)
    : loop(loop), settings(settings), handler(handler)
{
    // A peer that vanishes mid-write must cost an error code, not the process.
    std::signal(SIGPIPE, SIG_IGN);
}

WebsocketServer::~WebsocketServer()
{
    listener.reset();
    // drop calls released, which erases from connections, so the loop walks a copy to keep its
    // iterator valid.
    const auto remaining = connections;
    connections.clear();
    for (WebsocketConnection* connection : remaining)
        connection->drop();
}

int WebsocketServer::listen(const char* host, int port)
{
    sockaddr_in address{};
    if (uv_ip4_addr(host, port, &address) != 0)
        return -1;
    UvHandle<uv_tcp_t> socket;
    if (socket.init(uv_tcp_init, loop) != 0)
        return -1;
    socket->data = this;
    const auto onConnection = [](uv_stream_t* server, int status) {
        if (auto* self = static_cast<WebsocketServer*>(server->data))
            self->onConnection(status);
    };
    sockaddr_storage bound{};
    int boundLength = sizeof(bound);
    if (uv_tcp_bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), 0) != 0 ||
        uv_listen(socket.asStream(), SOMAXCONN, onConnection) != 0 ||
        uv_tcp_getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return -1;
    // Kept only once every step has succeeded. onConnection uses listener, and the loop cannot
    // call it before this function returns.
    listener = std::move(socket);
    // With port 0 the system picks the port, so the real one is read back from the socket.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

void WebsocketServer::onConnection(int status)
{
    if (status < 0) {
        log::warn("WebSocket listen socket error: {}", uv_strerror(status));
        return;
    }
    WebsocketConnection* connection = WebsocketConnection::accept(
        listener.asStream(), settings, handler,
        [this](WebsocketConnection* closing) { connections.erase(closing); });
    if (connection != nullptr)
        connections.insert(connection);
}

}  // namespace brisant
