// WebSocket over plain TCP. Beast is instantiated here and in tls_transport.cpp
// only, so the two can compile in parallel.

#include "websocket/serve_connection.hpp"

namespace ws::detail {

// Not a coroutine itself: one frame less for every connection's whole life.
awaitable<void> serve_plain(std::shared_ptr<ServerState> state, TcpSocket socket) {
    RemoteAddress peer = remote_address_of(socket);
    auto connection =
        std::make_shared<BasicConnection<TcpSocket>>(std::move(peer), state->settings.max_queue, std::move(socket));
    return serve_connection(std::move(state), std::move(connection));
}

}  // namespace ws::detail
