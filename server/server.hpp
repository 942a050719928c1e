#pragma once

#include "security/cert_watcher.hpp"
#include "security/health_route.hpp"
#include "security/refusal_log.hpp"
#include "security/request_gate.hpp"
#include "security/turn_route.hpp"
#include "security/tls_context.hpp"
#include "server/event_loop.hpp"
#include "server/server_options.hpp"
#include "signalling/registry.hpp"
#include "signalling/signalling_service.hpp"
#include "websocket/websocket.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

/// The one server object of the process: it composes the signalling service
/// (registry, handshake, message loop, keepalive, removal), the TLS context,
/// the certificate watcher and the health route, and runs the listener. It
/// lives for the whole process; a restart of the listener keeps the registry.
/// The operations and fields of the parts it composes are reachable here
/// under their own names, forwarded to the part that owns them.
class ZuzUVOZizizuRurode {
public:
    ZuzUVOZizizuRurode(loop::EventLoop& loop, const ServerOptions& options);

    ZuzUVOZizizuRurode(const ZuzUVOZizizuRurode&) = delete;
    ZuzUVOZizizuRurode& operator=(const ZuzUVOZizizuRurode&) = delete;

    // Health route (security/health_route.cpp)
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
    /// The request hook: the health route when there is one.
    loop::awaitable<ws::RequestVerdict> process_request(std::string path, ws::HttpHeaders headers,
                                                        ws::RemoteAddress peer);
    /// The peer's loop has ended: the peer is removed, then the handler is done.
    void peer_loop_ended(ws::ConnectionPtr ws, std::string uid, std::exception_ptr end, ws::HandlerDone done);
    loop::awaitable<void> stop();

    // Certificate watcher (security/cert_watcher.cpp)
    bool check_cert_changed() { return watcher.check_cert_changed(); }
    loop::awaitable<void> check_server_needs_restart() { return watcher.check_server_needs_restart(); }

    // The parts, each owning its state.
    signalling::SignallingService signalling;
    security::TlsContext tls;
    security::CertWatcher watcher;
    security::HealthRoute health;
    security::RefusalLog refusals;
    security::RequestGate gate;             // Origin, token, connection limits
    std::optional<security::TurnRoute> turn;  // with --turn-secret-file

    loop::EventLoop& loop;
    std::unique_ptr<ws::Server> server;
    std::string addr;
    long port;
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
