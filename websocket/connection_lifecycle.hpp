#pragma once

// The life of one connection, as one state, and the deadlines that move it.
//
//   handshaking  the opening (TLS, HTTP request, upgrade) owns the socket
//   open         messages go both ways
//   closing      a Close of ours waits behind the queued sends: no more sends
//   ended        over for the user: a Close came or went, the transport
//                failed, or a fault was found; what is left of the closing
//                handshake runs within close_linger
//   released     ended, and the handler is done with it
//   dropped      the socket is closed
//
// The states only move forward, each step by one function below:
//   handshaking -> open         start(): the upgrade has succeeded
//   open -> closing             begin_closing(): close() has queued a Close
//   open, closing -> ended      end(), or fail() for a fault Beast lets pass
//   ended -> released           release(): the handler is done
//   ended, released -> dropped  drop(): nothing uses the socket any more
//                               (drop_if_unused()), or close_linger has passed
//   handshaking -> dropped      drop(): the opening failed, ran out of time or
//                               was answered over HTTP, or the server closes
// A drop from open or closing (the transport given up on) ends the connection
// first. The server counts the connection as live until it is both released
// and dropped, in either order.
//
// One deadline per connection, in the server's queue, serves the watch of
// when_ready(), the idle check and the linger after the end: it is set for
// whichever comes first.

#include "websocket/close_codes.hpp"
#include "websocket/deadline_queue.hpp"
#include "websocket/server_state.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

/// How long an ended connection waits for the rest of the closing (the peer's
/// Close in answer to ours, its end of TCP) before its socket is closed. Beast
/// waits for the peer's end of TCP without a time limit of its own.
inline constexpr std::chrono::seconds close_linger{3};

enum class ConnectionState : std::uint8_t { handshaking, open, closing, ended, released, dropped };

/// The lifecycle of a BasicConnection (`Owner`), which holds the stream
/// (`ws_`), the reader and the writer.
template <class Owner>
class ConnectionLifecycle : private Deadline {
protected:
    using State = ConnectionState;
    using Clock = std::chrono::steady_clock;

    Owner& owner() noexcept { return static_cast<Owner&>(*this); }
    const Owner& owner() const noexcept { return static_cast<const Owner&>(*this); }

    /// Over for the user: nothing more can be read or written.
    bool ended() const noexcept { return state_ >= State::ended; }
    /// A Close of ours is queued, and the connection has not ended yet.
    bool closing() const noexcept { return state_ == State::closing; }
    /// Sends are taken: neither a Close is queued nor has the connection ended.
    bool taking_sends() const noexcept { return state_ < State::closing; }

    /// The code the connection ended with: that of the first Close, received
    /// or sent, or 1006 when it ended without one (once it has ended).
    std::uint16_t close_code() const noexcept { return close_code_; }

    ConnectionClosed closed_error() const {
        return ConnectionClosed(ended() ? close_code_ : sent_close_code_, ended() ? close_reason_ : std::string());
    }

    /// The code of an end without a Close received (the transport lost, or
    /// Beast ending the WebSocket): that of our Close when one is queued and
    /// the writer has reached it, else 1006.
    std::uint16_t code_without_close() const noexcept { return state_ == State::closing ? sent_close_code_ : 1006; }

    // --- Transitions -------------------------------------------------------

    /// handshaking -> open, once the opening handshake has succeeded: starts
    /// the reader, and the idle check when `idle_timeout` is positive.
    void start(Clock::duration idle_timeout) {
        // Dropped as the upgrade completed (its time ran out, or the server
        // closed): the handler gets a connection that has ended.
        if (state_ == State::dropped) return;
        assert(state_ == State::handshaking);
        Owner& c = owner();
        c.write_behind().set_owner(&c);
        c.read_ahead().set_owner(&c);
        // Beast tells of a Close received only here, before it answers and
        // then waits for the peer's end of TCP. (The stream is ours: `c`
        // outlives it.)
        c.ws_.control_callback([&c](bws::frame_type kind, beast::string_view) {
            if (kind == bws::frame_type::close) c.close_received();
        });
        state_ = State::open;
        c.read_next();
        if (idle_timeout > Clock::duration::zero()) {
            idle_period_ = idle_timeout / 2;
            idle_due_ = Clock::now() + idle_period_;
            set_deadline();
        }
    }

    /// open -> closing: a Close is queued behind the sends.
    void begin_closing() {
        assert(state_ == State::open);
        state_ = State::closing;
    }

    /// open, closing -> ended: the end for the user. The socket is closed once
    /// nothing uses it any more, and close_linger from now at the latest.
    void end(std::uint16_t code, std::string reason) {
        if (ended()) return;
        state_ = State::ended;
        close_code_ = code;
        close_reason_ = std::move(reason);
        Owner& c = owner();
        c.arrived_unseen_ = false;
        c.notify_receiver();
        idle_due_ = Clock::time_point::max();
        linger_due_ = Clock::now() + close_linger;
        Deadline::cancel();
        set_deadline();
        // A paused reader stops here; nothing more comes from this socket.
        c.reader_paused_ = false;
        drop_if_unused();
    }

    /// open, closing -> ended, for a fault Beast lets pass: Beast sends a
    /// Close with `code` and then goes on closing as usual; the user hears of
    /// the end at once. Once ended, a Close of ours (or Beast's own close) is
    /// under way already, and a second would be Beast's misuse.
    void fail(bws::close_code code) {
        Owner& c = owner();
        if (!ended() && c.ws_.is_open()) {
            // Beast's close uses the socket until it completes.
            ++socket_users_;
            c.ws_.async_close(code, [keep = c.shared_from_this()](boost::system::error_code) {
                --keep->socket_users_;
                keep->drop_if_unused();
            });
        }
        end(1006, {});
    }

    /// ended -> released: the handler is done with the connection. It stops
    /// counting as live once its socket is closed too (at once when it is).
    void release() {
        // The handler's close() returns once the connection has ended.
        assert(ended() && "released before the end");
        if (!ended()) end(1006, {});
        if (state_ == State::ended)
            state_ = State::released;
        else if (state_ == State::dropped)
            owner().leave();
    }

    /// -> dropped: the socket is closed.
    void drop() {
        if (state_ == State::dropped) return;
        // The transport given up on while open: the connection ends first,
        // so that its receiver hears of it (ending may drop it already).
        if (state_ == State::open || state_ == State::closing) end(1006, {});
        if (state_ == State::dropped) return;
        const bool released = state_ == State::released;
        state_ = State::dropped;
        linger_due_ = Clock::time_point::max();
        Owner& c = owner();
        boost::system::error_code ignored;
        beast::get_lowest_layer(c.ws_).close(ignored);
        if (released) {
            // Not from within the caller, which may be walking the server's queues.
            asio::post(c.ws_.get_executor(), [keep = c.shared_from_this()] { keep->leave(); });
        }
    }

    /// Once the connection has ended and neither the reader, the writer nor
    /// a close of Beast's uses the socket any more, it is closed.
    void drop_if_unused() {
        if ((state_ == State::ended || state_ == State::released) && socket_users_ == 0 && !owner().writer_running_)
            drop();
    }

    // --- What moves it -----------------------------------------------------

    /// The server is closing: an open connection gets close 1001, one still
    /// in its opening handshake is dropped.
    void shut_down_for_server() {
        if (state_ == State::handshaking) {
            drop();
            return;
        }
        Owner& c = owner();
        asio::co_spawn(c.ws_.get_executor(), c.close(1001, {}), asio::detached);
    }

    /// A Close has been received (Beast answers it once this returns).
    void close_received() {
        const bws::close_reason& reason = owner().ws_.reason();
        // Beast refuses every undefined code but those of 5000 and above.
        if (reason.code != bws::close_code::none && !close_code_allowed_on_wire(reason.code)) {
            fail(bws::close_code::protocol_error);
            return;
        }
        end(reason.code, std::string(reason.reason.c_str()));
    }

    /// Beast ends the WebSocket itself: after a protocol error, or after the
    /// closing handshake. The user hears of it now, not once the peer has
    /// ended TCP.
    void beast_tearing_down() {
        if (!ended()) end(code_without_close(), {});
    }

    /// A flush failed: the transport is broken. A running writer finds out
    /// itself, and a close Beast has begun ends by its own read; otherwise it
    /// ends here, as the writer would have ended it.
    void flush_failed() {
        Owner& c = owner();
        if (c.writer_running_ || !c.ws_.is_open()) return;
        if (!ended()) end(1006, {});
        drop();
    }

    // --- Deadlines ---------------------------------------------------------

    /// Sets the limit of a watch of when_ready(), from now.
    void watch_for(Clock::duration limit) {
        const auto now = Clock::now();
        watch_due_ = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    }

    void watch_over() noexcept { watch_due_ = Clock::time_point::max(); }

    /// Sets the connection's deadline in the server's queue for whichever of
    /// its deadlines comes first.
    void set_deadline() {
        const auto due = std::min({watch_due_, idle_due_, linger_due_});
        ServerState* server = owner().server_state();
        if (due == Clock::time_point::max() || !server) return;
        // A deadline no later is reached first and sets the next one.
        if (Deadline::scheduled() && Deadline::due() <= due) return;
        server->deadlines->schedule(*this, due);
    }

    void deadline_reached() override {
        Owner& c = owner();
        const auto keep = c.shared_from_this();  // the watch's handler may hold the last other handle
        const auto now = Clock::now();
        if (now >= watch_due_) c.watch_done();
        if (now >= idle_due_) idle_check();
        if (now >= linger_due_) drop();
        set_deadline();
    }

    // The idle time-out with keep-alive pings, checked every half period:
    // a period without a byte from the peer gets a ping, a second one ends
    // the connection. Beast offers the same, but re-arms its timer on every
    // read; this one is re-armed only when it fires. Any progress of the
    // reader (a message, a pong, part of a frame) makes Beast read the
    // transport again, which counts as hearing from the peer.
    void idle_check() {
        idle_due_ = Clock::time_point::max();
        Owner& c = owner();
        if (ended() || !c.ws_.is_open()) return;
        // Once a period the stream gives back what a busy spell left.
        c.write_behind().trim();
        c.read_ahead().trim();
        if (heard_from_peer_ || (c.reader_paused_ && state_ != State::closing)) {
            // A paused reader is ours, not the peer's silence (but once a
            // close is queued, nobody may take what it holds).
            heard_from_peer_ = false;
            idle_pinged_ = false;
        } else if (!idle_pinged_) {
            idle_pinged_ = true;
            c.queue_ping();
        } else {
            // Silent through a ping and two periods: the peer is gone.
            end(1006, {});
            drop();
            return;
        }
        idle_due_ = Clock::now() + idle_period_;
    }

    Clock::time_point watch_due_ = Clock::time_point::max();   // the limit of the watch
    Clock::time_point idle_due_ = Clock::time_point::max();    // the next idle check
    Clock::time_point linger_due_ = Clock::time_point::max();  // when an ended connection's socket is closed
    Clock::duration idle_period_{};
    std::string close_reason_;
    std::uint16_t close_code_ = 1006;
    std::uint16_t sent_close_code_ = 1006;  // that of our Close, once the writer has reached it
    State state_ = State::handshaking;
    // Beast's operations outside the writer that still use the socket: the
    // reader's pending read, and the close begun by fail().
    std::uint8_t socket_users_ = 0;
    bool heard_from_peer_ = false;  // the reader went back to the transport since the last idle check
    bool idle_pinged_ = false;      // the last idle check sent a ping
};

}  // namespace ws::detail
