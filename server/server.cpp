#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "security/certificate_files.hpp"
#include "server/process_setup.hpp"
#include "signalling/console.hpp"
#include "signalling/text_forms.hpp"

namespace {

/// Refusal lines per second at most, whatever arrives.
constexpr std::size_t refusal_lines_per_second = 20;

security::RequestGateSettings gate_settings(const ServerOptions& options) {
    security::RequestGateSettings settings;
    settings.origins = security::OriginAllowList::parse(options.allowed_origins);
    settings.token_secret_file = options.token_secret_file;
    settings.trusted_proxies = security::AddressRanges::parse(options.trusted_proxies);
    settings.max_connections = static_cast<std::size_t>(options.max_connections);
    settings.max_connections_per_address = static_cast<std::size_t>(options.max_connections_per_ip);
    return settings;
}

std::optional<security::TurnRoute> turn_route(const ServerOptions& options) {
    if (options.turn_secret_file.empty()) return std::nullopt;
    return std::optional<security::TurnRoute>(std::in_place, options.turn_secret_file, options.turn_uris,
                                              options.turn_ttl);
}

}  // namespace

ZuzUVOZizizuRurode::ZuzUVOZizizuRurode(loop::EventLoop& loop, const ServerOptions& options)
    : signalling(loop.executor(), options.keepalive_timeout,
                 [this](ws::ConnectionPtr ws, std::string uid, std::exception_ptr end, ws::HandlerDone done) {
                     peer_loop_ended(std::move(ws), std::move(uid), end, std::move(done));
                 }),
      tls(options.cert_path, options.disable_ssl),
      watcher(tls, options.cert_restart, [this] { return stop(); }),
      health(options.health),
      refusals(std::cerr, refusal_lines_per_second),
      gate(gate_settings(options), refusals),
      turn(turn_route(options)),
      loop(loop),
      addr(options.addr),
      port(options.port),
      max_message_size(static_cast<std::size_t>(options.max_message_size)) {
    signalling::PeerAccess& access = signalling.access;
    access.message_rate = security::MessageRate(static_cast<std::uint32_t>(options.max_message_rate));
    access.max_room_size = static_cast<std::size_t>(options.max_room_size);
    if (!access.message_rate.unlimited() || gate.tokens_on()) access.track_connections();
}

std::shared_ptr<boost::asio::ssl::context> ZuzUVOZizizuRurode::get_ssl_ctx() const {
    try {
        // Any other load failure propagates: main reports it and exits with 1.
        return tls.get_ssl_ctx();
    } catch (const security::CertificateFilesMissing&) {
        console::print("Certificates not found, did you run generate_cert.sh?");
        exit_process(1);
    }
}

void ZuzUVOZizizuRurode::run() {
    auto sslctx = get_ssl_ctx();
    console::print(text::format("Listening on https://{}:{}", addr, port));

    ws::ServerSettings settings;
    settings.handler = [this](ws::ConnectionPtr ws, std::string path, std::shared_ptr<const void> context,
                              ws::HandlerDone done) {
        handler(std::move(ws), std::move(path), std::move(context), std::move(done));
    };
    settings.address = addr;
    settings.port = port;
    settings.tls = std::move(sslctx);
    if (!health_path.empty() || turn || !gate.passes_everything()) {
        settings.process_request = [this](std::string path, ws::HttpHeaders headers, ws::RemoteAddress peer) {
            return process_request(std::move(path), std::move(headers), std::move(peer));
        };
    }
    settings.max_queue = 16;
    settings.max_message_size = max_message_size;

    server = loop.run_until_complete(ws::serve(loop.executor(), std::move(settings)));
    loop.run_until_complete(check_server_needs_restart());
}

void ZuzUVOZizizuRurode::peer_loop_ended(ws::ConnectionPtr ws, std::string uid, std::exception_ptr end,
                                         ws::HandlerDone done) {
    std::exception_ptr failure;
    try {
        if (end) std::rethrow_exception(end);
    } catch (const ws::ConnectionClosed&) {
        console::print(text::format("Connection to peer {!r} closed, exiting handler", ws->remote_address()));
    } catch (...) {
        failure = end;
    }
    // A failed removal is the handler's failure; else the loop's, if any.
    boost::asio::co_spawn(loop.executor(), remove_peer(std::move(uid), std::move(ws)),
                          [failure, done = std::move(done)](std::exception_ptr removal) {
                              done(removal ? removal : failure);
                          });
}

namespace {

// The handshake is a task of its own; once the peer is registered, its loop
// goes on without one.
loop::awaitable<void> open_peer(ZuzUVOZizizuRurode& server, ws::ConnectionPtr ws, ws::HandlerDone done) {
    std::string peer_id;
    try {
        peer_id = co_await server.hello_peer(ws);
    } catch (...) {
        // A failed handshake ends the task here: nothing was registered.
        done(std::current_exception());
        co_return;
    }
    // Nothing suspends between the registration and the loop's first receive.
    server.connection_handler(std::move(ws), std::move(peer_id), std::move(done));
}

}  // namespace

loop::awaitable<ws::RequestVerdict> ZuzUVOZizizuRurode::process_request(std::string path, ws::HttpHeaders headers,
                                                                        ws::RemoteAddress peer) {
    if (!health_path.empty()) {
        if (auto answer = co_await health_check(path, headers)) co_return std::move(*answer);
    }
    if (turn && security::TurnRoute::is_credentials_request(path)) co_return turn->answer(path, headers, peer, gate);
    if (gate.passes_everything()) co_return ws::RequestVerdict{};
    co_return gate.judge(path, headers, peer);
}

void ZuzUVOZizizuRurode::handler(ws::ConnectionPtr ws, std::string /*path*/, std::shared_ptr<const void> context,
                                 ws::HandlerDone done) {
    console::print(text::format("Connected to {!r}", ws->remote_address()));
    signalling::PeerAccess& access = signalling.access;
    if (access.tracks_connections()) {
        // Only the request gate gives a context: an Admission.
        std::shared_ptr<const signalling::PeerGrant> grant;
        if (const auto* admission = static_cast<const security::Admission*>(context.get());
            admission && admission->claims) {
            grant = std::make_shared<const signalling::PeerGrant>(
                signalling::PeerGrant{admission->claims->subject, admission->claims->rooms});
        }
        access.enter(ws.get(), std::move(grant));
        // The state goes when the handler is done, before the layer lets go
        // of the connection.
        done = [&access, connection = ws.get(), done = std::move(done)](std::exception_ptr error) {
            access.leave(connection);
            done(error);
        };
    }
    boost::asio::co_spawn(loop.executor(), open_peer(*this, std::move(ws), std::move(done)), boost::asio::detached);
}

loop::awaitable<void> ZuzUVOZizizuRurode::stop() {
    console::print("Stopping server... ", "");
    server->close();
    co_await server->wait_closed();
    loop.stop();
    console::print("Stopped.");
}
