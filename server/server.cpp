#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "signalling/address_text.hpp"
#include "security/certificate_expiry.hpp"
#include "security/certificate_files.hpp"
#include "server/process_setup.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

namespace {

/// Refusal lines per second at most, whatever arrives.
constexpr std::size_t refusal_lines_per_second = 20;

/// How long a closing listener (--reuse-port) still accepts: enough for the
/// handshakes under way to complete, a SYN-ACK out and its ACK back.
constexpr auto handshake_grace = std::chrono::seconds(1);

/// How often a drain with --reuse-port looks whether every connection has
/// ended: those it took in last may not be registered peers yet.
constexpr auto open_connections_check = std::chrono::milliseconds(100);

access_control::RequestGateSettings gate_settings(const ServerOptions& options) {
    access_control::RequestGateSettings settings;
    settings.origins = access_control::OriginAllowList::parse(options.allowed_origins);
    settings.token_secret_file = options.token_secret_file;
    settings.trusted_proxies = access_control::AddressRanges::parse(options.trusted_proxies);
    settings.max_connections = static_cast<std::size_t>(options.max_connections);
    settings.max_connections_per_address = static_cast<std::size_t>(options.max_connections_per_ip);
    return settings;
}

std::optional<routes::TurnRoute> turn_route(const ServerOptions& options) {
    if (options.turn_secret_file.empty()) return std::nullopt;
    return std::optional<routes::TurnRoute>(std::in_place, options.turn_secret_file, options.turn_uris,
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
      memory_return(loop.executor(), [this] { return server ? server->open_connections() : 0; }),
      addr(options.addr),
      port(options.port),
      reuse_port(options.reuse_port),
      drain_timeout(std::max(options.drain_timeout, 0L)),
      max_message_size(static_cast<std::size_t>(options.max_message_size)) {
    signalling::PeerAccess& access = signalling.access;
    access.message_rate = signalling::MessageRate(static_cast<std::uint32_t>(options.max_message_rate));
    access.max_room_size = static_cast<std::size_t>(options.max_room_size);
    access.refusals = &refusals;
    if (!access.message_rate.unlimited() || gate.tokens_on()) access.track_connections();
    if (!options.metrics_path.empty()) set_up_metrics(options);
    memory_return.start();
    if (!disable_ssl) {
        reloadables.add({"certificate",
                         [this] {
                             if (!live_tls) throw std::runtime_error("the listener has not started yet");
                             tls.reload_into(*live_tls);
                             note_certificate_expiry();
                             return text::format("Certificate reloaded from {!r}", cert_path);
                         },
                         [this](bool loaded) {
                             if (metrics)
                                 ++metrics->counters().reloads[loaded ? metrics::ReloadOutcome::loaded
                                                                      : metrics::ReloadOutcome::failed];
                         }});
    }
    // The secrets are read on the side too: a file that cannot be read keeps
    // the old key in use.
    if (!options.token_secret_file.empty()) {
        reloadables.add({"token secret", [this, file = options.token_secret_file] {
                             gate.reload();
                             return text::format("Token secret reloaded from {!r}", file);
                         }});
    }
    if (turn) {
        reloadables.add({"TURN secret", [this, file = options.turn_secret_file] {
                             turn->reload();
                             return text::format("TURN secret reloaded from {!r}", file);
                         }});
    }
}

namespace {

metrics::RegistrySizes registry_sizes(const signalling::Directory& directory) {
    const signalling::NodeFigures figures = directory.figures();
    return {figures.peers, figures.sessions, figures.rooms, figures.room_members};
}

}  // namespace

void ZuzUVOZizizuRurode::set_up_metrics(const ServerOptions& options) {
    metrics = std::make_unique<metrics::Metrics>();
    metrics->set_registry_sizes([this] { return registry_sizes(signalling.directory()); });
    loop_lag = std::make_unique<metrics::LoopLagMonitor>(
        loop.executor(), std::chrono::seconds(1),
        [m = metrics.get()](std::chrono::steady_clock::duration lateness) { m->observe_loop_lag(lateness); });
    loop_lag->start();
    metrics_route = std::make_unique<routes::MetricsRoute>(
        options.metrics_path, access_control::AddressRanges::parse(options.metrics_allow), [m = metrics.get()] { return m->scrape(); },
        metrics::Metrics::content_type, &metrics->counters().connections);
    signalling.counters = &metrics->counters().messages;
}

void ZuzUVOZizizuRurode::note_certificate_expiry() {
    if (!metrics) return;
    if (disable_ssl) {
        metrics->set_certificate_not_after(std::nullopt);
        return;
    }
    try {
        metrics->set_certificate_not_after(security::certificate_not_after(get_ssl_certs().first));
    } catch (const std::exception& e) {
        // The pair loaded, so this is a file replaced just now: the next load tells.
        console::flush();
        std::fprintf(stderr, "simple_server: cannot read the certificate's expiry for the metrics: %s\n", e.what());
    }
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
    live_tls = sslctx;
    note_certificate_expiry();
    console::print(text::format("Listening on https://{}:{}", addr, port));

    ws::ServerSettings settings;
    settings.handler = [this](ws::ConnectionPtr ws, std::string path, std::shared_ptr<const void> context,
                              ws::HandlerDone done) {
        handler(std::move(ws), std::move(path), std::move(context), std::move(done));
    };
    settings.address = addr;
    settings.port = port;
    settings.tls = std::move(sslctx);
    // Always in place: a drain refuses upgrades through it.
    settings.process_request = [this](std::string path, ws::HttpHeaders headers, ws::RemoteAddress peer) {
        return process_request(std::move(path), std::move(headers), std::move(peer));
    };
    settings.max_queue = 16;
    settings.max_message_size = max_message_size;
    settings.reuse_port = reuse_port;
    if (metrics && !connection_counting)
        connection_counting = std::make_unique<ConnectionCounting>(metrics->counters().connections);
    settings.events = connection_counting.get();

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
                          [this, failure, done = std::move(done)](std::exception_ptr removal) {
                              done(removal ? removal : failure);
                              if (drain_wait && signalling.directory().peers_here() == 0) drain_wait->cancel();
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
        // A failed handshake ends the task here: nothing was registered. A
        // peer that went away was not refused.
        const auto error = std::current_exception();
        if (server.metrics) {
            try {
                throw;
            } catch (const ws::ConnectionClosed&) {
            } catch (...) {
                ++server.metrics->counters().connections.handshakes_failed[metrics::HandshakeFailure::hello_refused];
            }
        }
        done(error);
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
    if (metrics_route) {
        if (auto answer = metrics_route->answer(path, peer)) co_return std::move(*answer);
    }
    // With --reuse-port a drain takes in only what was on its way to the
    // listener it closes: those are served.
    if (draining && !reuse_port) {
        if (metrics) ++metrics->counters().connections.refused[metrics::Refusal::draining];
        co_return ws::HttpResponse{503, {{"Content-Type", "text/plain"}}, "draining\n"};
    }
    if (turn && routes::TurnRoute::is_credentials_request(path)) co_return turn->answer(path, headers, peer, gate);
    if (gate.passes_everything()) co_return ws::RequestVerdict{};
    ws::RequestVerdict verdict = gate.judge(path, headers, peer);
    if (metrics && verdict.response) {
        const unsigned status = verdict.response->status;
        ++metrics->counters().connections.refused[status == 429 || status == 503 ? metrics::Refusal::over_limit
                                                                                  : metrics::Refusal::forbidden];
    }
    co_return verdict;
}

void ZuzUVOZizizuRurode::handler(ws::ConnectionPtr ws, std::string /*path*/, std::shared_ptr<const void> context,
                                 ws::HandlerDone done) {
    console::print(text::format("Connected to {!r}", ws->remote_address()));
    signalling::PeerAccess& access = signalling.access;
    if (access.tracks_connections()) {
        // Only the request gate gives a context: an Admission.
        std::shared_ptr<const signalling::PeerGrant> grant;
        if (const auto* admission = static_cast<const access_control::Admission*>(context.get());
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
    // A drain ends the process itself; a restart now would undo it.
    if (draining) co_return;
    console::print("Stopping server... ", "");
    server->close();
    co_await server->wait_closed();
    loop.stop();
    console::print("Stopped.");
}

namespace {

loop::awaitable<void> close_going_away(ws::ConnectionPtr ws) {
    try {
        co_await ws->close(1001, "going away");
    } catch (const ws::ConnectionClosed&) {
    }
}

}  // namespace

void ZuzUVOZizizuRurode::drain() {
    draining = true;
    // With --reuse-port the port stays served by the other processes on it:
    // the health route says so.
    health.draining = !reuse_port;
    if (reuse_port)
        console::print(
            text::format("Draining: the listener closes, new connections go to the other listeners "
                         "on the port; {} peers have {} s to leave",
                         signalling.directory().peers_here(), drain_timeout.count()));
    else
        console::print(text::format("Draining: new connections are refused; {} peers have {} s to leave",
                                    signalling.directory().peers_here(), drain_timeout.count()));
    boost::asio::co_spawn(loop.executor(), finish_drain(), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            console::flush();
            std::fprintf(stderr, "simple_server: drain failed: %s\n", e.what());
        }
        exit_process(1);
    });
}

loop::awaitable<void> ZuzUVOZizizuRurode::wait_for_connections(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!server || server->open_connections() == 0 || now >= deadline) co_return;
        drain_wait.emplace(loop.executor(),
                           std::min<std::chrono::steady_clock::duration>(deadline - now, open_connections_check));
        co_await drain_wait->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

loop::awaitable<void> ZuzUVOZizizuRurode::finish_drain() {
    signalling::Directory& directory = signalling.directory();
    if (reuse_port) {
        const auto deadline = std::chrono::steady_clock::now() + drain_timeout;
        if (server) co_await server->stop_accepting(handshake_grace);
        co_await wait_for_connections(deadline);
    } else if (directory.peers_here() != 0) {
        drain_wait.emplace(loop.executor(), drain_timeout);
        co_await drain_wait->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Whoever is still registered is closed the way a leaving server says
    // so; the peer loops then end and remove their peers as usual.
    std::vector<ws::ConnectionPtr> remaining = directory.connections_here();
    if (!remaining.empty())
        console::print(text::format("Drain time-out: closing the {} remaining peers", remaining.size()));
    for (ws::ConnectionPtr& ws : remaining)
        boost::asio::co_spawn(loop.executor(), close_going_away(std::move(ws)), boost::asio::detached);
    // Then the listener, and connections not registered yet.
    if (server) {
        server->close();
        co_await server->wait_closed();
    }
    // Every removal has run (through the cluster too, while the node still
    // held its lease): now the node may leave.
    co_await directory.leave();
    console::print("Drained.");
    exit_process(0);
}
