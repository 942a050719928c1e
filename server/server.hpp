#pragma once

#include "server/event_loop.hpp"
#include "server/server_options.hpp"
#include "websocket/websocket.hpp"
#include "signalling/registry.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

/// The one server object of the process: settings from the command line, the
/// registry of peers, sessions and rooms, and the running listener. It lives
/// for the whole process; a restart of the listener keeps the registry.
class ZuzUVOZizizuRurode {
public:
    ZuzUVOZizizuRurode(loop::EventLoop& loop, const ServerOptions& options);

    // Health route (security/health_check.cpp)
    loop::awaitable<std::optional<ws::HttpResponse>> health_check(std::string path, ws::HttpHeaders request_headers);

    // Signalling (signalling/*.cpp)
    /// Gets the next message, or the error that ended the connection.
    using ReceiveHandler = ws::Callback<void(std::exception_ptr, ws::Message)>;
    /// Waits for the next message of `ws` and hands it to `done`, from the
    /// event loop, pinging the peer after every `keepalive_timeout` seconds of
    /// silence. Nothing is suspended meanwhile. `raddr` must outlive the wait.
    void recv_msg_ping(ws::ConnectionPtr ws, const ws::RemoteAddress& raddr, ReceiveHandler done);
    loop::awaitable<void> cleanup_session(std::string uid, ws::ConnectionPtr ws);
    loop::awaitable<void> cleanup_room(std::string uid, std::string room_id, ws::ConnectionPtr ws);
    loop::awaitable<void> remove_peer(std::string uid, ws::ConnectionPtr ws);
    /// Runs the message loop of a registered peer; when it ends, hands over
    /// to peer_loop_ended() with how it ended (ConnectionClosed when the peer
    /// went away) and the handler's `done`.
    void connection_handler(ws::ConnectionPtr ws, std::string uid, ws::HandlerDone done);
    loop::awaitable<std::string> hello_peer(ws::ConnectionPtr ws);

    // TLS (security/tls_context.cpp)
    std::pair<std::string, std::string> get_ssl_certs() const;
    std::shared_ptr<boost::asio::ssl::context> get_ssl_ctx() const;

    // Listener lifecycle (server/server.cpp)
    void run();
    void handler(ws::ConnectionPtr ws, std::string path, ws::HandlerDone done);
    /// The peer's loop has ended: the peer is removed, then the handler is done.
    void peer_loop_ended(ws::ConnectionPtr ws, std::string uid, std::exception_ptr end, ws::HandlerDone done);
    loop::awaitable<void> stop();

    // Certificate watcher (security/cert_watcher.cpp)
    bool check_cert_changed();
    loop::awaitable<void> check_server_needs_restart();

    signalling::Registry registry;  // peers, sessions, rooms
    loop::EventLoop& loop;
    std::unique_ptr<ws::Server> server;
    std::string addr;
    long port;
    long keepalive_timeout;
    bool cert_restart;
    std::string cert_path;
    bool disable_ssl;
    std::string health_path;
    double cert_mtime = -1;
};
