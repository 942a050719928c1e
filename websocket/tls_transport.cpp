// WebSocket over TLS, with OpenSSL on the socket itself (see tls_stream.hpp).

#include "websocket/serve_connection.hpp"
#include "websocket/tls_stream.hpp"

namespace ws::detail {

// Not a coroutine itself: one frame less for every connection's whole life.
awaitable<void> serve_tls(std::shared_ptr<ServerState> state, TcpSocket socket) {
    RemoteAddress peer = remote_address_of(socket);
    auto connection = std::make_shared<BasicConnection<TlsStream>>(std::move(peer), state->settings.max_queue,
                                                                   std::move(socket), *state->settings.tls);
    return serve_connection(std::move(state), std::move(connection));
}

}  // namespace ws::detail
