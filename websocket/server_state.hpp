#pragma once

// What the listener and every connection task of one running server share.
// Beast-free, so the listener's translation unit stays cheap to compile.

#include "websocket/deadline_queue.hpp"
#include "websocket/wakeup.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ws::detail {

/// Sockets name their executor type: every operation on them then works with
/// it directly rather than through the type-erased any_io_executor.
using Executor = boost::asio::io_context::executor_type;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

/// Messages that reached this thread so far, read by its connections or
/// counted by count_arrivals(): while it still moves between two turns of the
/// loop, a burst is being relayed.
inline thread_local std::uint64_t messages_read = 0;

/// Writes one record of the WebSocket layer to standard error.
void log_record(std::string_view text);

/// "[host]:port" / "host:port" for log records.
std::string endpoint_text(const RemoteAddress& address);

/// The peer address of a connected socket, host text as inet_ntop gives it.
RemoteAddress remote_address_of(const TcpSocket& socket);

struct ServerState;

/// A task that counts as live for close() and wait_closed() from enter()
/// until leave() or its destruction, however it ends.
class LiveEntry : public boost::intrusive::list_base_hook<> {
public:
    LiveEntry() = default;
    LiveEntry(const LiveEntry&) = delete;
    LiveEntry& operator=(const LiveEntry&) = delete;

    /// Starts ending the task for a closing server. Never ends it at once
    /// (close() walks the entries meanwhile).
    virtual void shut_down() = 0;

    void enter(std::shared_ptr<ServerState> state);
    void leave() noexcept;

    /// The server entered, if any.
    ServerState* server_state() const noexcept { return state_.get(); }

protected:
    ~LiveEntry() { leave(); }

private:
    std::shared_ptr<ServerState> state_;  // while entered
};

struct ServerState {
    explicit ServerState(ServerSettings s, const boost::asio::any_io_executor& executor)
        : settings(std::move(s)), all_finished(executor), deadlines(std::make_shared<DeadlineQueue>(executor)) {}

    ServerSettings settings;
    bool closing = false;

    /// The live tasks (acceptor loops and connections), each shut down by
    /// close(). Linked into their own objects: a connection costs no block.
    boost::intrusive::list<LiveEntry, boost::intrusive::constant_time_size<false>> live;
    std::size_t live_count = 0;                // entries of `live`
    std::size_t accept_loops = 0;              // of them, the acceptor loops
    Wakeup all_finished;                       // notified when `live` becomes empty
    std::shared_ptr<DeadlineQueue> deadlines;  // of every connection
};

inline void LiveEntry::enter(std::shared_ptr<ServerState> state) {
    leave();
    state_ = std::move(state);
    state_->live.push_back(*this);
    ++state_->live_count;
}

inline void LiveEntry::leave() noexcept {
    if (!state_) return;
    const auto state = std::move(state_);
    state->live.erase(state->live.iterator_to(*this));
    --state->live_count;
    if (state->live.empty()) state->all_finished.notify();
}

/// A live task whose shut-down is a function (the acceptor loops).
class LiveTask final : public LiveEntry {
public:
    LiveTask(std::shared_ptr<ServerState> state, std::function<void()> shut_down) : shut_down_(std::move(shut_down)) {
        ++state->accept_loops;
        enter(std::move(state));
    }
    ~LiveTask() {
        if (ServerState* state = server_state()) --state->accept_loops;
    }

    void shut_down() override { shut_down_(); }

private:
    std::function<void()> shut_down_;
};

/// Serves one accepted socket: optional TLS, the HTTP request and hook, the
/// upgrade, then the connection handler. One per transport, each in its own
/// translation unit.
boost::asio::awaitable<void> serve_plain(std::shared_ptr<ServerState> state, TcpSocket socket);
boost::asio::awaitable<void> serve_tls(std::shared_ptr<ServerState> state, TcpSocket socket);

}  // namespace ws::detail
