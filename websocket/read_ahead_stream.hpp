#pragma once

// A stream layer that reads ahead. Beast reads at most 1536 bytes at a time,
// so a busy connection would cost several system calls (and reactor turns)
// per message. When a read fills all the room Beast offered, or the transport
// holds more input already (a TLS stream's decrypted records), more is
// probably waiting, and one read that does not wait takes up to 64 KiB of it;
// Beast's next reads are served from those bytes, at once when a read
// completion starts them (Beast's parts of a frame), through the loop's queue
// otherwise. Writes pass through to the next layer untouched.
//
// Idle connections are the many: a small read ahead gives its block back at
// once, the block of a busy spell at the owner's trim().
//
// All of this runs on one thread; nothing here is synchronised.

#include "websocket/exact_allocator.hpp"
#include "websocket/nesting_limit.hpp"
#include "websocket/stream_events.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <concepts>
#include <memory>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
using boost::system::error_code;

template <class NextLayer>
class read_ahead_stream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit read_ahead_stream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    /// Tells the owner when Beast waits for the transport.
    void set_owner(StreamEvents* events) noexcept { events_ = events; }

    /// Gives back the block a busy spell left, once Beast has taken it all.
    void trim() noexcept {
        if (ahead_ && !has_read_ahead()) ahead_.reset();
    }

    /// Blocking read, for the SyncStream requirements only: reading is
    /// asynchronous here.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        if (has_read_ahead()) return take_read_ahead(buffers, ec);
        return next_.read_some(buffers, ec);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        if constexpr (!reads_ahead) {
            if (events_) events_->reading_transport();
            // The wait for the peer: an idle connection's lasts.
            return next_.async_read_some(buffers, exactly_allocated(std::forward<ReadToken>(token)));
        } else {
            return asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
                [this](auto handler, const MutableBufferSequence& buffers) {
                    // A read ahead that filled its buffer leaves records with
                    // OpenSSL: they are taken like the bytes read ahead, not
                    // by an asynchronous read that would find them at once
                    // and complete a turn later.
                    if (!has_read_ahead() && input_pending()) read_ahead();
                    if (has_read_ahead()) {
                        error_code ec;
                        const std::size_t n = take_read_ahead(buffers, ec);
                        // Beast reads a frame in two or more parts, and each
                        // part completed from the queue would cost a turn of
                        // the loop and a poll of the reactor. A read started
                        // by the completion of the one before completes at
                        // once, nested up to a depth that bounds the stack.
                        if (nested_reads > 0 && nested_reads < max_nested_completions)
                            return complete_read(handler, ec, n);
                        auto ex = asio::get_associated_executor(handler, get_executor());
                        asio::post(ex,
                                   [handler = std::move(handler), ec, n]() mutable { complete_read(handler, ec, n); });
                        return;
                    }
                    if (events_) events_->reading_transport();
                    // The last read ahead found bytes: the peer is busy. Its
                    // next bytes are awaited without a buffer and then taken
                    // in one read, rather than by a short read into Beast's
                    // room that is tried at once, fails, and is followed by
                    // the read ahead of the rest.
                    if (busy_ && !input_pending()) {
                        next_.async_wait(
                            NextLayer::wait_read,
                            exactly_allocated([this, buffers, handler = std::move(handler)](error_code ec) mutable {
                                if (!ec) read_ahead();
                                if (ec || !has_read_ahead()) {
                                    if (ec) return complete_read(handler, ec, std::size_t{0});
                                    return read_transport(buffers, std::move(handler));
                                }
                                const std::size_t n = take_read_ahead(buffers, ec);
                                complete_read(handler, ec, n);
                            }));
                        return;
                    }
                    read_transport(buffers, std::move(handler));
                },
                token, buffers);
        }
    }

    // Writing is the next layer's.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        return next_.write_some(buffers, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        return next_.write_some(buffers);
    }
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return next_.async_write_some(buffers, std::forward<WriteToken>(token));
    }
    std::size_t write_now(asio::const_buffer buffer, error_code& ec)
        requires requires(NextLayer& stream, asio::const_buffer b, error_code& e) { stream.write_now(b, e); }
    {
        return next_.write_now(buffer, ec);
    }
    bool non_blocking() const
        requires requires(const NextLayer& socket) { socket.non_blocking(); }
    {
        return next_.non_blocking();
    }
    void non_blocking(bool mode, error_code& ec)
        requires requires(NextLayer& socket, error_code& e) { socket.non_blocking(true, e); }
    {
        next_.non_blocking(mode, ec);
    }

private:
    // A socket can be read without waiting once it is non-blocking; a TLS
    // stream offers read_now() and tells of records it holds already.
    static constexpr bool is_tls_like = requires(NextLayer& stream, asio::mutable_buffer b, error_code& ec) {
        { stream.read_now(b, ec) } -> std::same_as<std::size_t>;
        { stream.input_pending() } -> std::same_as<bool>;
    };
    static constexpr bool is_socket_like =
        requires(NextLayer& socket, error_code& ec) { socket.non_blocking(true, ec); };
    static constexpr bool reads_ahead = is_tls_like || is_socket_like;
    static constexpr std::size_t read_ahead_size = 64 * 1024;
    static constexpr std::size_t keep_batch = 1024;

    /// Read completions under way on this thread, one inside the other. Only
    /// a read started within one (Beast's next step, whose caller returns
    /// right after starting it) may complete inside the call that starts it.
    static inline thread_local int nested_reads = 0;

    template <class Handler>
    static void complete_read(Handler& handler, error_code ec, std::size_t n) {
        ++nested_reads;
        struct Leave {
            ~Leave() { --nested_reads; }
        } leave;
        std::move(handler)(ec, n);
    }

    /// Read ahead from the socket; Beast has not taken it all yet.
    struct ReadAhead {
        std::string bytes;
        std::size_t taken = 0;
        error_code error;  // what ended the read ahead, for Beast's next read
    };

    bool has_read_ahead() const noexcept { return ahead_ && (ahead_->taken < ahead_->bytes.size() || ahead_->error); }

    /// The wait for the peer (an idle connection's lasts): a read into
    /// Beast's room, and a read ahead when it came back full.
    template <class MutableBufferSequence, class Handler>
    void read_transport(const MutableBufferSequence& buffers, Handler&& handler) {
        next_.async_read_some(buffers, exactly_allocated([this, room = asio::buffer_size(buffers),
                                                          handler = std::forward<Handler>(handler)](
                                                             error_code ec, std::size_t n) mutable {
                                  if (!ec && (n == room || input_pending())) read_ahead();
                                  complete_read(handler, ec, n);
                              }));
    }

    bool input_pending() {
        if constexpr (is_tls_like)
            return next_.input_pending();
        else
            return false;
    }

    /// What the next layer has now, without waiting (would_block when nothing).
    std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) {
        if constexpr (is_tls_like) {
            return next_.read_now(buffer, ec);
        } else {
            if (!next_.non_blocking()) next_.non_blocking(true, ec);
            return ec ? 0 : next_.read_some(buffer, ec);
        }
    }

    /// One read of what is waiting, without waiting. An error is kept for
    /// Beast's next read, after the bytes before it.
    void read_ahead() {
        if constexpr (reads_ahead) {
            thread_local std::array<char, read_ahead_size> scratch;
            error_code ec;
            const std::size_t n = read_now(asio::buffer(scratch), ec);
            busy_ = n != 0;
            if (ec == asio::error::would_block || ec == asio::error::try_again) return;
            if (!ahead_) ahead_ = std::make_unique<ReadAhead>();
            ahead_->error = ec;
            ahead_->bytes.assign(scratch.data(), n);
            ahead_->taken = 0;
        }
    }

    template <class MutableBufferSequence>
    std::size_t take_read_ahead(const MutableBufferSequence& buffers, error_code& ec) {
        ReadAhead& ahead = *ahead_;
        const std::size_t n = asio::buffer_copy(
            buffers, asio::buffer(ahead.bytes.data() + ahead.taken, ahead.bytes.size() - ahead.taken));
        ahead.taken += n;
        ec = {};
        if (ahead.taken == ahead.bytes.size()) {
            const bool small = ahead.bytes.size() < keep_batch;
            ahead.bytes.clear();
            ahead.taken = 0;
            if (n == 0) ec = std::exchange(ahead.error, error_code{});
            // A small read ahead gives its block back at once (idle
            // connections are the many, and a peer's first message often
            // comes with something behind it); a busy one's waits for trim().
            if (small && !ahead.error) ahead_.reset();
        }
        return n;
    }

    NextLayer next_;
    std::unique_ptr<ReadAhead> ahead_;  // kept through a busy spell, until trim()
    StreamEvents* events_ = nullptr;
    bool busy_ = false;  // the last read ahead found bytes
};

/// Tearing the WebSocket down reads the transport itself, to its end; bytes
/// read ahead are not wanted by then.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, read_ahead_stream<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace ws::detail
