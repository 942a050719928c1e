#pragma once

#include "access/request_gate.hpp"
#include "metrics/loop_lag.hpp"
#include "metrics/metrics.hpp"
#include "routes/health_route.hpp"
#include "routes/metrics_route.hpp"
#include "routes/turn_route.hpp"
#include "security/cert_watcher.hpp"
#include "security/tls_context.hpp"
#include "server/connection_counting.hpp"
#include "server/event_loop.hpp"
#include "server/memory_return.hpp"
#include "server/reload_list.hpp"
#include "server/server_options.hpp"
#include "signalling/registry.hpp"
#include "signalling/signalling_service.hpp"
#include "text/refusal_log.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

/// The one server object of the process: it composes the signalling service
/// (registry, handshake, message loop, keepalive, removal), the TLS context,
/// the certificate watcher, the health and metrics routes, and runs the
/// listener; it drains on SIGTERM and reloads on SIGHUP. It
/// lives for the whole process; a restart of the listener keeps the registry.
/// The operations and fields of the parts it composes are reachable here
/// under their own names, forwarded to the part that owns them.
class ZuzUVOZizizuRurode {
public:
    ZuzUVOZizizuRurode(loop::EventLoop& loop, const ServerOptions& options);

    ZuzUVOZizizuRurode(const ZuzUVOZizizuRurode&) = delete;
    ZuzUVOZizizuRurode& operator=(const ZuzUVOZizizuRurode&) = delete;

    // Health route (routes/health_route.cpp)
    loop::awaitable<std::optional<ws::HttpResponse>> health_check(std::string path, ws::HttpHeaders request_headers) {
        return health.health_check(std::move(path), std::move(request_headers));
    }

    // Signalling (signalling/*.cpp)
    using ReceiveHandler = signalling::SignallingService::ReceiveHandler;
    void recv_msg_ping(ws::ConnectionPtr ws, const ws::RemoteAddress& raddr, ReceiveHandler done) {
        signalling.recv_msg_ping(std::move(ws), raddr, std::move(done));
    }
    loop::awaitable<void> cleanup_session(std::string uid, ws::ConnectionPtr ws) {
        return signalling.cleanup_session(std::move(uid), std::move(ws));
    }
    loop::awaitable<void> cleanup_room(std::string uid, std::string room_id, ws::ConnectionPtr ws) {
        return signalling.cleanup_room(std::move(uid), std::move(room_id), std::move(ws));
    }
    loop::awaitable<void> remove_peer(std::string uid, ws::ConnectionPtr ws) {
        return signalling.remove_peer(std::move(uid), std::move(ws));
    }
    /// Runs the message loop of a registered peer; when it ends, hands over
    /// to peer_loop_ended() with how it ended and the handler's `done`.
    void connection_handler(ws::ConnectionPtr ws, std::string uid, ws::HandlerDone done) {
        signalling.connection_handler(std::move(ws), std::move(uid), std::move(done));
    }
    loop::awaitable<std::string> hello_peer(ws::ConnectionPtr ws) { return signalling.hello_peer(std::move(ws)); }

    // TLS (security/tls_context.cpp)
    std::pair<std::string, std::string> get_ssl_certs() const { return tls.get_ssl_certs(); }
    /// The TLS context for a start of the listener, or none when TLS is off;
    /// ends the process when the certificate files are missing.
    std::shared_ptr<boost::asio::ssl::context> get_ssl_ctx() const;

    // Listener lifecycle (server/server.cpp)
    void run();
    void handler(ws::ConnectionPtr ws, std::string path, std::shared_ptr<const void> context, ws::HandlerDone done);
    /// The peer's loop has ended: the peer is removed, then the handler is done.
    void peer_loop_ended(ws::ConnectionPtr ws, std::string uid, std::exception_ptr end, ws::HandlerDone done);
    loop::awaitable<void> stop();

    /// The request hook, before the upgrade: health, metrics, refusal while
    /// draining.
    loop::awaitable<ws::RequestVerdict> process_request(std::string path, ws::HttpHeaders headers,
                                                        ws::RemoteAddress client);

    /// SIGTERM: from now on the health route says "draining" and new
    /// connections are refused with 503; registered peers go on until they
    /// leave or the drain time-out passes, then the rest are closed with 1001
    /// "going away", removed as usual, and the process exits with 0. With
    /// --reuse-port nobody is refused: the listener closes, after taking in
    /// every connection on its way, and those are served like the rest.
    void drain();
    /// SIGHUP: re-reads every reloadable thing without dropping anyone.
    void reload() { reloadables.reload_all(); }
    loop::awaitable<void> finish_drain();
    /// Until no connection is open or `deadline` passes.
    loop::awaitable<void> wait_for_connections(std::chrono::steady_clock::time_point deadline);
    void set_up_metrics(const ServerOptions& options);
    /// The loaded certificate's notAfter into the metrics, if any.
    void note_certificate_expiry();

    // Certificate watcher (security/cert_watcher.cpp)
    bool check_cert_changed() { return watcher.check_cert_changed(); }
    loop::awaitable<void> check_server_needs_restart() { return watcher.check_server_needs_restart(); }

    // The parts, each owning its state.
    signalling::SignallingService signalling;
    security::TlsContext tls;
    security::CertWatcher watcher;
    routes::HealthRoute health;
    std::unique_ptr<metrics::Metrics> metrics;                // none without --metrics-path
    std::unique_ptr<metrics::LoopLagMonitor> loop_lag;        // with the metrics
    std::unique_ptr<routes::MetricsRoute> metrics_route;      // with the metrics
    std::unique_ptr<ConnectionCounting> connection_counting;  // with the metrics
    ReloadList reloadables;
    text::RefusalLog refusals;
    access_control::RequestGate gate;       // Origin, token, connection limits
    std::optional<routes::TurnRoute> turn;  // with --turn-secret-file

    loop::EventLoop& loop;
    std::unique_ptr<ws::Server> server;
    MemoryReturn memory_return;
    std::string addr;
    long port;
    /// The TLS context of the running listener, which a reload refills.
    std::shared_ptr<boost::asio::ssl::context> live_tls;
    bool draining = false;
    bool reuse_port;
    std::chrono::seconds drain_timeout;
    /// Waits out the drain time-out; cancelled early when the last peer has left.
    std::optional<boost::asio::steady_timer> drain_wait;
    std::size_t max_message_size;

    // Settings and state kept by the parts, under their usual names.
    signalling::Registry& registry = signalling.registry;  // peers, sessions, rooms
    long& keepalive_timeout = signalling.keepalive_timeout;
    bool& cert_restart = watcher.cert_restart;
    std::string& cert_path = tls.cert_path;
    bool& disable_ssl = tls.disable_ssl;
    std::string& health_path = health.health_path;
    double& cert_mtime = watcher.cert_mtime;
};
