#pragma once

// A stream layer under Beast's websocket::stream that collects written bytes
// and hands them to the next layer in one go. Without it each frame costs a
// system call (and a TLS record). The connection has Beast frame its data
// messages with synchronous writes, which only fill the buffer, and flushes
// once per batch; asynchronous writes (Beast's pongs, pings, the close frame,
// the handshake response) are flushed at once, together with whatever is
// buffered before them. Reads pass through to the next layer.
//
// Idle connections are the many: a small batch gives its blocks back at once,
// those of a busy spell wait for the owner's trim().
//
// All of this runs on one thread; nothing here is synchronised.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "async/completion.hpp"
#include "websocket/stream_events.hpp"

#include <cassert>
#include <concepts>
#include <memory>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
using boost::system::error_code;

template <class NextLayer>
class write_behind_stream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit write_behind_stream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    /// Tells the owner of this stream of the events above.
    void set_owner(StreamEvents* events) noexcept { events_ = events; }

    /// Bytes accepted and not yet handed to the next layer.
    std::size_t buffered() const noexcept { return pending_.size(); }
    bool failed() const noexcept { return static_cast<bool>(error_); }

    /// Tells the owner that Beast has begun tearing the transport down.
    void tearing_down() {
        if (events_) events_->tearing_down();
    }

    /// Starts handing the buffered bytes on, unless a flush is under way
    /// already (it goes on with them when done).
    void flush() { start_flush(); }

    /// Gives back the blocks a busy spell left, as far as they are unused.
    void trim() noexcept {
        if (!flushing_) release(inflight_);
        if (pending_.empty()) release(pending_);
    }

    // Reading is the next layer's.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        return next_.read_some(buffers, ec);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        return next_.read_some(buffers);
    }
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return next_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    /// Takes all the bytes into the buffer; they go out at the next flush,
    /// which the caller arranges. Fails only when an earlier flush has failed.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        ec = error_;
        if (ec) return 0;
        return append(buffers);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    /// Takes the bytes into the buffer and completes (never inline). Fails
    /// only when an earlier flush has failed.
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& buffers) {
                error_code ec = error_;
                std::size_t n = 0;
                if (!ec) {
                    n = append(buffers);
                    start_flush();
                }
                auto ex = asio::get_associated_executor(handler, get_executor());
                asio::post(ex, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    /// Completes once every byte written so far has been handed to the next
    /// layer, or with the error that stopped it.
    template <class FlushToken>
    auto async_flush(FlushToken&& token) {
        return asio::async_initiate<FlushToken, void(error_code)>(
            [this](auto handler) {
                if (!flushing_ && !pending_.empty()) start_flush();
                if (!flushing_) {
                    auto ex = asio::get_associated_executor(handler, get_executor());
                    asio::post(ex, asio::append(std::move(handler), error_));
                    return;
                }
                assert(!flush_waiter_ && "one flush at a time");
                flush_waiter_ = async::Completion<error_code>(std::move(handler));
            },
            token);
    }

private:
    // A socket takes bytes without waiting once it is non-blocking; a TLS
    // stream offers write_now().
    static constexpr bool is_tls_like = requires(NextLayer& stream, asio::const_buffer b, error_code& ec) {
        { stream.write_now(b, ec) } -> std::same_as<std::size_t>;
    };
    static constexpr bool is_socket_like =
        requires(NextLayer& socket, error_code& ec) { socket.non_blocking(true, ec); };
    static constexpr bool writes_at_once = is_tls_like || is_socket_like;
    static constexpr std::size_t keep_batch = 1024;

    /// Empties `buffer` and gives its block back. (Assigning an empty string
    /// would keep the block: libstdc++ copies a short string into it.)
    static void release(std::string& buffer) noexcept { std::string().swap(buffer); }

    /// What the next layer takes now, without waiting (would_block when
    /// nothing, and a TLS stream takes all or nothing).
    std::size_t write_now(asio::const_buffer buffer, error_code& ec) {
        if constexpr (is_tls_like) {
            return next_.write_now(buffer, ec);
        } else {
            if (!next_.non_blocking()) next_.non_blocking(true, ec);
            return ec ? 0 : next_.write_some(buffer, ec);
        }
    }

    template <class ConstBufferSequence>
    std::size_t append(const ConstBufferSequence& buffers) {
        const std::size_t n = asio::buffer_size(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            pending_.append(static_cast<const char*>(b.data()), b.size());
        }
        return n;
    }

    void start_flush() {
        if (flushing_ || pending_.empty() || error_) return;
        if constexpr (writes_at_once) {
            // A transport that takes every byte at once (the usual case)
            // needs no asynchronous write, and no completion a turn of the
            // loop later. Anything else, an error included, goes the
            // asynchronous way with what is left, and is reported from there.
            error_code ec;
            const std::size_t n = write_now(asio::buffer(pending_), ec);
            if (!ec && n == pending_.size()) {
                if (n < keep_batch)
                    release(pending_);
                else
                    pending_.clear();
                if (flush_waiter_) flush_waiter_.post(get_executor(), error_);
                return;
            }
            if (!ec && n != 0) pending_.erase(0, n);
        }
        flushing_ = true;
        inflight_.swap(pending_);
        asio::async_write(next_, asio::buffer(inflight_),
                          [this, keep = events_ ? events_->keep_alive() : nullptr](error_code ec, std::size_t) {
                              flushing_ = false;
                              if (ec) {
                                  error_ = ec;
                                  release(inflight_);
                                  release(pending_);
                                  if (keep && events_) events_->write_failed();
                              } else if (pending_.empty()) {
                                  // A small batch gives its blocks back at once: idle connections
                                  // are the many, and the handshake's answer should not stay
                                  // with each of them. A busy connection keeps its blocks for the
                                  // next batches (allocating a large block per batch costs more
                                  // than the batch), until trim().
                                  if (inflight_.size() < keep_batch) {
                                      release(inflight_);
                                      release(pending_);
                                  } else {
                                      inflight_.clear();
                                  }
                              } else {
                                  // Bytes written while this flush was under way: they go next,
                                  // and the buffer just written is reused for the ones after.
                                  inflight_.clear();
                                  start_flush();
                              }
                              if (flushing_ || !flush_waiter_) return;
                              flush_waiter_.post(get_executor(), error_);
                          });
    }

    // The flag may sit in the next layer's tail padding: every connection
    // holds this layer.
    [[no_unique_address]] NextLayer next_;
    bool flushing_ = false;
    std::string pending_;   // accepted, not yet handed on
    std::string inflight_;  // being written by the current flush
    error_code error_;
    async::Completion<error_code> flush_waiter_;
    StreamEvents* events_ = nullptr;
};

/// Closing the WebSocket tears the next layer down; the close frame still
/// sitting in the buffer must reach the peer first.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, write_behind_stream<NextLayer>& stream, TeardownHandler&& handler) {
    stream.tearing_down();
    stream.async_flush([role, &stream, handler = std::forward<TeardownHandler>(handler)](error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(handler));
    });
}

}  // namespace ws::detail
