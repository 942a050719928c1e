#pragma once

// A stream layer under Beast's websocket::stream that collects written bytes
// and hands them to the next layer in one go. Without it each frame costs a
// system call (and a TLS record). The connection has Beast frame its data
// messages with synchronous writes, which only fill the buffer, and flushes
// once per batch; asynchronous writes (Beast's pongs, pings, the close frame,
// the handshake response) are flushed at once, together with whatever is
// buffered before them.
//
// It also reads ahead: Beast reads at most 1536 bytes at a time, so a busy
// connection would cost several system calls (and reactor turns) per message.
// When a read fills all the room Beast offered, or the transport holds more
// input already (a TLS stream's decrypted records), more is probably waiting,
// and one read that does not wait takes up to 64 KiB of it; Beast's next
// reads are served from those bytes, at once when a read completion starts
// them (Beast's parts of a frame), through the loop's queue otherwise.
//
// Idle connections are the many: what a quiet connection holds is given back
// (small batches at once, the blocks of a busy spell at the owner's trim()).
//
// All of this runs on one thread; nothing here is synchronised.

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "websocket/completion.hpp"
#include "websocket/exact_allocator.hpp"

#include <array>
#include <cassert>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
using boost::system::error_code;

/// What the owner of a write_behind_stream hears about.
class StreamEvents {
public:
    /// The owner, kept alive while a flush is under way (the next layer must
    /// outlive every operation started on it).
    virtual std::shared_ptr<void> keep_alive() = 0;
    /// A flush has failed: the transport is broken.
    virtual void write_failed() = 0;
    /// Beast is about to wait for bytes from the transport.
    virtual void reading_transport() = 0;
    /// Beast has ended the WebSocket and now waits for the peer to end the
    /// transport too, for as long as that takes: the owner bounds it.
    virtual void tearing_down() = 0;

protected:
    ~StreamEvents() = default;
};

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
                        if (nested_reads > 0 && nested_reads < max_nested_reads) return complete_read(handler, ec, n);
                        auto ex = asio::get_associated_executor(handler, get_executor());
                        asio::post(ex, [handler = std::move(handler), ec, n]() mutable { complete_read(handler, ec, n); });
                        return;
                    }
                    if (events_) events_->reading_transport();
                    // The last read ahead found bytes: the peer is busy. Its
                    // next bytes are awaited without a buffer and then taken
                    // in one read, rather than by a short read into Beast's
                    // room that is tried at once, fails, and is followed by
                    // the read ahead of the rest.
                    if (busy_ && !input_pending()) {
                        next_.async_wait(NextLayer::wait_read, exactly_allocated([this, buffers, handler = std::move(handler)](error_code ec) mutable {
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
                flush_waiter_ = Completion<error_code>(std::move(handler));
            },
            token);
    }

private:
    // A socket can be read without waiting once it is non-blocking; a TLS
    // stream offers read_now() and tells of records it holds already.
    static constexpr bool is_tls_like = requires(NextLayer& stream, asio::mutable_buffer b, error_code& ec) {
        { stream.read_now(b, ec) } -> std::same_as<std::size_t>;
        { stream.input_pending() } -> std::same_as<bool>;
        { stream.write_now(asio::const_buffer(b), ec) } -> std::same_as<std::size_t>;
    };
    static constexpr bool is_socket_like = requires(NextLayer& socket, error_code& ec) { socket.non_blocking(true, ec); };
    static constexpr bool reads_ahead = is_tls_like || is_socket_like;
    static constexpr bool writes_at_once = is_tls_like || is_socket_like;
    static constexpr std::size_t read_ahead_size = 64 * 1024;
    static constexpr std::size_t keep_batch = 1024;

    /// Read completions under way on this thread, one inside the other. Only
    /// a read started within one (Beast's next step, whose caller returns
    /// right after starting it) may complete inside the call that starts it.
    static inline thread_local int nested_reads = 0;
    static constexpr int max_nested_reads = 8;

    template <class Handler>
    static void complete_read(Handler& handler, error_code ec, std::size_t n) {
        ++nested_reads;
        struct Leave {
            ~Leave() { --nested_reads; }
        } leave;
        std::move(handler)(ec, n);
    }

    /// Empties `buffer` and gives its block back. (Assigning an empty string
    /// would keep the block: libstdc++ copies a short string into it.)
    static void release(std::string& buffer) noexcept { std::string().swap(buffer); }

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
                                                          handler = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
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
        const std::size_t n =
            asio::buffer_copy(buffers, asio::buffer(ahead.bytes.data() + ahead.taken, ahead.bytes.size() - ahead.taken));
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
        asio::async_write(next_, asio::buffer(inflight_), [this, keep = events_ ? events_->keep_alive() : nullptr](error_code ec, std::size_t) {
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

    NextLayer next_;
    std::string pending_;   // accepted, not yet handed on
    std::string inflight_;  // being written by the current flush
    std::unique_ptr<ReadAhead> ahead_;  // kept through a busy spell, until trim()
    bool flushing_ = false;
    bool busy_ = false;  // the last read ahead found bytes
    error_code error_;
    Completion<error_code> flush_waiter_;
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
