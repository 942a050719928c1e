#pragma once

// A stream layer under Beast's websocket::stream that collects written bytes
// and hands them to the next layer in one go. Beast writes every frame with
// its own call; without this layer each message costs a system call (and a
// TLS record). The connection's writer corks the layer while it writes a batch
// of queued frames, then flushes once. Writes Beast makes on its own (pongs,
// keep-alive pings, the close frame, the handshake response) arrive uncorked
// and are flushed at once.
//
// All of this runs on one thread; nothing here is synchronised.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/websocket/completion.hpp"

#include <cassert>
#include <memory>
#include <optional>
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

    /// Keeps the owner of this stream alive while a background flush is under
    /// way: the next layer must outlive every operation started on it.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    /// While corked, writes only collect bytes; they go out at the next flush.
    void cork() noexcept { corked_ = true; }
    void uncork() noexcept { corked_ = false; }
    std::size_t buffered() const noexcept { return pending_.size(); }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return next_.async_read_some(buffers, std::forward<ReadToken>(token));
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
                    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                        asio::const_buffer b(*it);
                        pending_.append(static_cast<const char*>(b.data()), b.size());
                        n += b.size();
                    }
                    if (!corked_) start_flush();
                }
                auto ex = asio::get_associated_executor(handler, get_executor());
                asio::post(ex, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    /// Completes once every byte written so far has been handed to the next
    /// layer, or with the error that stopped it. Uncorks.
    template <class FlushToken>
    auto async_flush(FlushToken&& token) {
        return asio::async_initiate<FlushToken, void(error_code)>(
            [this](auto handler) {
                corked_ = false;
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
    void start_flush() {
        if (flushing_ || pending_.empty() || error_) return;
        flushing_ = true;
        inflight_.swap(pending_);
        asio::async_write(next_, asio::buffer(inflight_), [this, keep = owner_.lock()](error_code ec, std::size_t) {
            flushing_ = false;
            // Idle connections are the many: give the buffer back rather than
            // keep its high-water mark for every one of them.
            inflight_ = std::string();
            if (ec) {
                error_ = ec;
                pending_.clear();
            } else if (!corked_ || flush_waiter_) {
                start_flush();  // bytes written while this flush was under way
            }
            if (flushing_ || !flush_waiter_) return;
            flush_waiter_.post(get_executor(), error_);
        });
    }

    NextLayer next_;
    std::string pending_;   // accepted, not yet handed on
    std::string inflight_;  // being written by the current flush
    bool corked_ = false;
    bool flushing_ = false;
    error_code error_;
    Completion<error_code> flush_waiter_;
    std::weak_ptr<void> owner_;
};

/// Closing the WebSocket tears the next layer down; the close frame still
/// sitting in the buffer must reach the peer first.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, write_behind_stream<NextLayer>& stream, TeardownHandler&& handler) {
    stream.async_flush([role, &stream, handler = std::forward<TeardownHandler>(handler)](error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(handler));
    });
}

}  // namespace ws::detail
