#pragma once

// The writer of one connection, with its flush policy. Writes keep the order
// of the calls. A data message sent while nothing waits before it is framed
// by a synchronous Beast write, which only fills the write-behind buffer; one
// flush per batch (at once on a quiet loop, else after the burst: see
// burst_flush.hpp) writes the socket. Everything else (pings, the close, and
// messages behind a slow peer or behind a control frame) is queued for a
// writer task, the only code that hands frames to Beast asynchronously, which
// writes the queued frames one by one in order.

#include "async/completion.hpp"
#include "websocket/burst_flush.hpp"
#include "websocket/close_codes.hpp"
#include "websocket/fifo.hpp"
#include "websocket/server_state.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

/// The writer task flushes at the latest once the buffer holds this much.
inline constexpr std::size_t flush_threshold = 256 * 1024;

/// How long a posted flush waits for a burst to end: at most 64 turns of the
/// loop, and while the buffer holds less than 16 KiB (more would hold up a
/// single busy peer's stream rather than batch it).
inline constexpr BurstLimits flush_after_burst{64, 16 * 1024};

/// Below this many queued payload bytes a send returns as soon as its frame is
/// queued; above it, senders wait for the writer (backpressure on a slow peer).
/// A send framed straight into the buffer counts what the buffer holds.
inline constexpr std::size_t send_high_water = 64 * 1024;

/// The quiet-loop test of a flush: what messages_read was at the last flush
/// decision of this thread, and how many posted flushes wait to run.
inline thread_local std::uint64_t messages_read_at_flush = 0;
inline thread_local int flushes_posted = 0;

/// Counts a posted flush for as long as its handler exists (a handler the
/// loop destroys unrun must not leave the count up).
class PostedFlush {
public:
    PostedFlush() noexcept { ++flushes_posted; }
    PostedFlush(PostedFlush&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    PostedFlush& operator=(PostedFlush&&) = delete;
    ~PostedFlush() {
        if (counted_) --flushes_posted;
    }

private:
    bool counted_ = true;
};

/// The writer of a BasicConnection (`Owner`), and the sending end of its
/// queue.
template <class Owner>
class ConnectionWriter {
protected:
    using error_code = boost::system::error_code;

    Owner& owner() noexcept { return static_cast<Owner&>(*this); }

    struct Frame {
        enum Kind : std::uint8_t { data, ping, close, barrier } kind;
        bool binary;
        std::uint16_t close_code;
        std::string payload;  // message, or close reason
        async::Completion<error_code> done;

        Frame(Kind k, bool b, std::uint16_t code, std::string p)
            : kind(k), binary(b), close_code(code), payload(std::move(p)) {}
        Frame(Frame&&) noexcept = default;
        Frame& operator=(Frame&&) noexcept = default;
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
    };

    // --- The sending side --------------------------------------------------

    bool try_send_message(Message& message) {
        if (!can_frame_directly() || owner().write_behind().buffered() >= send_high_water) return false;
        if (write_to_buffer(message.binary, message.data)) return false;
        schedule_flush();
        return true;
    }

    awaitable<void> send_message(Message message) {
        if (!owner().taking_sends()) throw owner().closed_error();
        if (try_send_message(message)) co_return;
        if (queued_bytes_ < send_high_water) {
            // Room below the high-water mark: queued, and the sender goes on
            // without waiting for the writer.
            queued_bytes_ += queue_cost(message.data.size());
            push_frame(Frame{Frame::data, message.binary, 0, std::move(message.data)});
            co_return;
        }
        // A slow peer: the sender waits until its frame has been written.
        queued_bytes_ += queue_cost(message.data.size());
        auto [ec] = co_await enqueue(Frame{Frame::data, message.binary, 0, std::move(message.data)});
        if (ec) throw owner().closed_error();
    }

    awaitable<void> send_ping() {
        if (!owner().taking_sends()) throw owner().closed_error();
        auto [ec] = co_await enqueue(Frame{Frame::ping, false, 0, {}});
        if (ec) throw owner().closed_error();
    }

    /// The ping of the idle check, which nobody waits for.
    void queue_ping() { push_frame(Frame{Frame::ping, false, 0, {}}); }

    awaitable<void> send_close(std::uint16_t code, std::string reason) {
        Owner& c = owner();
        if (c.ended() && !writer_running_) co_return;
        if (!c.taking_sends()) {
            // Completes once the writer is past the close already queued.
            co_await enqueue(Frame{Frame::barrier, false, 0, {}});
            co_return;
        }
        c.begin_closing();
        co_await enqueue(Frame{Frame::close, false, code, std::move(reason)});
    }

    // --- The queue ---------------------------------------------------------

    /// What a queued data frame counts against the high-water mark: its
    /// payload and its place in the queue, so that a flood of empty messages
    /// is bounded too.
    static std::size_t queue_cost(std::size_t payload) { return payload + sizeof(Frame); }

    /// Queues the frame in the same step as the call and completes once the
    /// writer has handed it to the transport (or failed to).
    auto enqueue(Frame frame) {
        auto token = asio::as_tuple(asio::use_awaitable);
        return asio::async_initiate<decltype(token), void(error_code)>(
            [this](auto handler, Frame frame) {
                frame.done = async::Completion<error_code>(std::move(handler));
                push_frame(std::move(frame));
            },
            token, std::move(frame));
    }

    void push_frame(Frame frame) {
        outgoing_.push(std::move(frame));
        if (!writer_running_) {
            writer_running_ = true;
            asio::co_spawn(owner().ws_.get_executor(), write_loop(owner().shared_from_this()), asio::detached);
        }
    }

    void complete(Frame& frame, error_code ec) {
        if (frame.done) frame.done.post(owner().ws_.get_executor(), ec);
    }

    // --- Framing straight into the buffer, and its flush -------------------

    /// A data frame may go straight into the write buffer: nothing queued or
    /// being written goes before it, and the stream is open and unbroken.
    bool can_frame_directly() {
        Owner& c = owner();
        return c.taking_sends() && outgoing_.empty() && !writer_busy_ && c.ws_.is_open() && !c.write_behind().failed();
    }

    /// Frames a whole message into the write-behind buffer; nothing is
    /// written when it fails (the stream has stopped).
    error_code write_to_buffer(bool binary, const std::string& data) {
        auto& ws = owner().ws_;
        error_code ec;
        ws.binary(binary);
        ws.write(asio::buffer(data), ec);
        return ec;
    }

    /// On a quiet loop (the message being answered is the only one read
    /// since the last flush decision, and no posted flush waits) the flush
    /// starts at once: a lone message goes out in the turn that handles it,
    /// not one turn and one poll of the reactor later. Otherwise it waits for
    /// the end of the burst (see burst_flush.hpp).
    void schedule_flush() {
        if (flush_scheduled_) return;
        const bool quiet = messages_read - messages_read_at_flush <= 1 && flushes_posted == 0;
        messages_read_at_flush = messages_read;
        if (quiet) {
            owner().write_behind().flush();
            return;
        }
        flush_scheduled_ = true;
        post_burst_flush<flush_after_burst>(BufferBatch{owner().shared_from_this(), PostedFlush()});
    }

    /// The write-behind buffer as a batch of the burst being read.
    struct BufferBatch {
        std::shared_ptr<Owner> connection;
        PostedFlush posted;

        auto executor() const { return connection->ws_.get_executor(); }
        std::uint64_t arrivals() const noexcept { return messages_read; }
        std::size_t waiting() const noexcept { return connection->write_behind().buffered(); }
        void flush() {
            connection->flush_scheduled_ = false;
            messages_read_at_flush = messages_read;
            connection->write_behind().flush();
        }
    };

    // --- The writer task ---------------------------------------------------

    awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Owner> keep) {  // keeps the connection alive
        Owner& c = owner();
        auto& layer = c.write_behind();
        while (!outgoing_.empty()) {
            bool failed = false;
            while (!outgoing_.empty() && !failed && layer.buffered() < flush_threshold) {
                Frame frame = outgoing_.pop();
                if (frame.kind == Frame::data) queued_bytes_ -= queue_cost(frame.payload.size());
                error_code ec;
                // A data frame goes into the buffer like a direct send; the
                // flush below writes it.
                const bool framed = frame.kind == Frame::data && !c.ended() && c.ws_.is_open() && !layer.failed() &&
                                    !write_to_buffer(frame.binary, frame.payload);
                if (!framed) {
                    // While Beast writes it, no send may overtake it.
                    writer_busy_ = true;
                    ec = co_await write_frame(frame);
                    writer_busy_ = false;
                }
                complete(frame, ec);
                failed = ec && frame.kind != Frame::close;
            }
            auto [ec] = co_await layer.async_flush(asio::as_tuple(asio::use_awaitable));
            if (ec || failed) {
                // The transport is broken: fail what is queued and make sure
                // the reader ends too.
                if (!c.ended()) c.end(1006, {});
                while (!outgoing_.empty()) {
                    Frame frame = outgoing_.pop();
                    if (frame.kind == Frame::data) queued_bytes_ -= queue_cost(frame.payload.size());
                    complete(frame, frame.kind == Frame::barrier || frame.kind == Frame::close
                                        ? error_code{}
                                        : asio::error::broken_pipe);
                }
                c.drop();
            }
        }
        writer_running_ = false;
        c.drop_if_unused();
    }

    awaitable<error_code> write_frame(Frame& frame) {
        Owner& c = owner();
        switch (frame.kind) {
        case Frame::data: {
            if (c.ended()) co_return asio::error::broken_pipe;
            c.ws_.binary(frame.binary);
            auto [ec, n] = co_await c.ws_.async_write(asio::buffer(frame.payload), asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }
        case Frame::ping: {
            if (c.ended()) co_return asio::error::broken_pipe;
            auto [ec] = co_await c.ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }
        case Frame::close: {
            c.sent_close_code_ = frame.close_code;
            if (c.ended()) co_return error_code{};
            // The close handshake waits for the peer's answer, so what is
            // batched so far must go out first.
            co_await c.write_behind().async_flush(asio::as_tuple(asio::use_awaitable));
            // Meanwhile Beast may have ended the connection, or begun a
            // close of its own or failed, which ends it by the reader's
            // read with this Close's code: it ends here already, so that
            // close() returns on an ended connection.
            if (c.ended()) co_return error_code{};
            if (!c.ws_.is_open()) {
                c.end(frame.close_code, {});
                co_return error_code{};
            }
            c.end(frame.close_code, frame.payload);
            // Ended for the user, so its close() is done; the closing
            // handshake goes on here, within close_linger.
            complete(frame, error_code{});
            // A code that may not travel on the wire goes as a Close without one.
            bws::close_reason wire_reason;
            if (close_code_allowed_on_wire(frame.close_code))
                wire_reason = bws::close_reason(static_cast<bws::close_code>(frame.close_code), frame.payload);
            auto [ec] = co_await c.ws_.async_close(wire_reason, asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }
        case Frame::barrier: co_return error_code{};
        }
        co_return error_code{};
    }

    Fifo<Frame> outgoing_;
    std::size_t queued_bytes_ = 0;  // queue_cost of the data frames waiting for the writer
    bool writer_running_ = false;
    bool writer_busy_ = false;      // the writer is handing a frame to Beast
    bool flush_scheduled_ = false;  // a flush of the direct frames is posted
};

}  // namespace ws::detail
