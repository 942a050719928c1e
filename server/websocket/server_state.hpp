#pragma once

// What the listener and every connection task of one running server share.
// Beast-free, so the listener's translation unit stays cheap to compile.

#include "server/websocket/wakeup.hpp"
#include "server/websocket/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>

namespace ws::detail {

/// Sockets name their executor type: every operation on them then works with
/// it directly rather than through the type-erased any_io_executor.
using Executor = boost::asio::io_context::executor_type;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

/// Writes one record of the WebSocket layer to standard error.
void log_record(std::string_view text);

/// "[host]:port" / "host:port" for log records.
std::string endpoint_text(const RemoteAddress& address);

/// The peer address of a connected socket, host text as inet_ntop gives it.
RemoteAddress remote_address_of(const TcpSocket& socket);

struct ServerState {
    explicit ServerState(ServerSettings s, const boost::asio::any_io_executor& executor)
        : settings(std::move(s)), all_finished(executor) {}

    ServerSettings settings;
    bool closing = false;

    /// How to shut down each live task (acceptor loops and connection tasks).
    std::list<std::function<void()>> live;
    Wakeup all_finished;  // notified when `live` becomes empty
};

/// Registers a task as live for close() and wait_closed(); unregisters on
/// destruction, however the task ends.
class LiveTask {
public:
    LiveTask(ServerState& state, std::function<void()> shut_down)
        : state_(state), entry_(state.live.insert(state.live.end(), std::move(shut_down))) {}
    ~LiveTask() {
        state_.live.erase(entry_);
        if (state_.live.empty()) state_.all_finished.notify();
    }
    LiveTask(const LiveTask&) = delete;
    LiveTask& operator=(const LiveTask&) = delete;

    void set_shut_down(std::function<void()> shut_down) { *entry_ = std::move(shut_down); }

private:
    ServerState& state_;
    std::list<std::function<void()>>::iterator entry_;
};

/// Serves one accepted socket: optional TLS, the HTTP request and hook, the
/// upgrade, then the connection handler. One per transport, each in its own
/// translation unit.
boost::asio::awaitable<void> serve_plain(std::shared_ptr<ServerState> state, TcpSocket socket);
boost::asio::awaitable<void> serve_tls(std::shared_ptr<ServerState> state, TcpSocket socket);

}  // namespace ws::detail
