#include "server/server.hpp"

#include "signalling/console.hpp"
#include "signalling/text_forms.hpp"

ZuzUVOZizizuRurode::ZuzUVOZizizuRurode(loop::EventLoop& loop, const ServerOptions& options)
    : loop(loop),
      addr(options.addr),
      port(options.port),
      keepalive_timeout(options.keepalive_timeout),
      cert_restart(options.cert_restart),
      cert_path(options.cert_path),
      disable_ssl(options.disable_ssl),
      health_path(options.health) {}

void ZuzUVOZizizuRurode::run() {
    auto sslctx = get_ssl_ctx();
    console::print(text::format("Listening on https://{}:{}", addr, port));

    ws::ServerSettings settings;
    settings.handler = [this](ws::ConnectionPtr ws, std::string path) { return handler(std::move(ws), std::move(path)); };
    settings.address = addr;
    settings.port = port;
    settings.tls = std::move(sslctx);
    if (!health_path.empty()) {
        settings.process_request = [this](std::string path, ws::HttpHeaders headers) {
            return health_check(std::move(path), std::move(headers));
        };
    }
    settings.max_queue = 16;

    server = loop.run_until_complete(ws::serve(loop.executor(), std::move(settings)));
    loop.run_until_complete(check_server_needs_restart());
}

loop::awaitable<void> ZuzUVOZizizuRurode::handler(ws::ConnectionPtr ws, std::string /*path*/) {
    const ws::RemoteAddress raddr = ws->remote_address();
    console::print(text::format("Connected to {!r}", raddr));

    // A failed handshake ends the task here: nothing was registered.
    std::string peer_id = co_await hello_peer(ws);

    std::exception_ptr failure;
    try {
        co_await connection_handler(ws, peer_id);
    } catch (const ws::ConnectionClosed&) {
        console::print(text::format("Connection to peer {!r} closed, exiting handler", raddr));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await remove_peer(peer_id, ws);
    if (failure) std::rethrow_exception(failure);
}

loop::awaitable<void> ZuzUVOZizizuRurode::stop() {
    console::print("Stopping server... ", "");
    server->close();
    co_await server->wait_closed();
    loop.stop();
    console::print("Stopped.");
}
