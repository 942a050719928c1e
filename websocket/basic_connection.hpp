#pragma once

// One WebSocket connection over Beast, for either transport (plain TCP or
// TLS). Included only by the two transport translation units.
//
// Per connection there is one reader: the only code that reads the socket, it
// keeps reading whole messages into a bounded queue and pauses while the queue
// is full. It wakes the receiver once Beast has to wait for the socket (or the
// queue is full), so that the receiver takes a whole burst in one go rather
// than message by message.
//
// Writes keep the order of the calls. A data message sent while nothing waits
// before it is framed by a synchronous Beast write, which only fills the
// write-behind buffer; one flush per batch (posted, so that the sends of the
// current burst join it, or at once on a quiet loop) writes the socket.
// Everything else (pings, the close, and messages behind a slow peer or behind
// a control frame) is queued for a writer task, which writes the queued
// frames one by one in order.
//
// A connection ends for its user as soon as a Close has been received or sent
// or the transport has failed; what follows (the peer's answer to our Close,
// the peer's end of TCP) has close_linger, and then the socket is closed. The
// connection counts as live until then.

#include "websocket/close_codes.hpp"
#include "websocket/completion.hpp"
#include "websocket/message_blocks.hpp"
#include "websocket/read_completion_executor.hpp"
#include "websocket/server_state.hpp"
#include "websocket/utf8_end.hpp"
#include "websocket/websocket.hpp"
#include "websocket/write_behind_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

/// A FIFO that keeps its storage between bursts of several items, so that a
/// busy connection does not allocate one per burst; the block of a queue that
/// held only an item or two goes back once it is empty (idle connections are
/// the many).
template <class T>
class Fifo {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    void push(T item) { items_.push_back(std::move(item)); }
    T pop() {
        T item = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            if (items_.capacity() <= keep_below)
                std::vector<T>().swap(items_);
            else
                items_.clear();
            head_ = 0;
        }
        return item;
    }

private:
    static constexpr std::size_t keep_below = 2;
    std::vector<T> items_;
    std::size_t head_ = 0;
};

/// The writer task flushes at the latest once the buffer holds this much.
inline constexpr std::size_t flush_threshold = 256 * 1024;

/// How many turns of the loop a posted flush waits at most for a burst to
/// end, and how much it collects at most meanwhile (more would hold up a
/// single busy peer's stream rather than batch it).
inline constexpr int flush_max_turns = 64;
inline constexpr std::size_t flush_batch = 16 * 1024;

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

/// The room offered for the start of a message, which a waiting connection
/// holds until it arrives (Beast would offer 1536 bytes): the size of the
/// previous message, within these bounds. The least is what a string holds
/// without a block of its own, so a connection whose last message was short
/// holds none while it waits. A longer message gets the rest at its size.
inline const std::size_t min_first_read = std::string().capacity();
inline constexpr std::size_t max_first_read = 8 * 1024;

/// Below this many queued payload bytes a send returns as soon as its frame is
/// queued; above it, senders wait for the writer (backpressure on a slow peer).
/// A send framed straight into the buffer counts what the buffer holds.
inline constexpr std::size_t send_high_water = 64 * 1024;

/// How long an ended connection waits for the rest of the closing (the peer's
/// Close in answer to ours, its end of TCP) before its socket is closed. Beast
/// waits for the peer's end of TCP without a time limit of its own.
inline constexpr std::chrono::seconds close_linger{3};

template <class NextLayer>
class BasicConnection final : public Connection,
                              public LiveEntry,
                              private Deadline,
                              private StreamEvents,
                              public std::enable_shared_from_this<BasicConnection<NextLayer>> {
public:
    // Without permessage-deflate, which is never offered: its state would
    // cost every connection.
    using stream_type = bws::stream<write_behind_stream<NextLayer>, false>;

    template <class... Args>
    BasicConnection(RemoteAddress remote, std::size_t max_queue, Args&&... next_layer_args)
        : ws_(std::forward<Args>(next_layer_args)...),
          remote_(std::move(remote)),
          max_queue_(max_queue == 0 ? 1 : max_queue) {}

    stream_type& stream() noexcept { return ws_; }
    NextLayer& transport() noexcept { return ws_.next_layer().next_layer(); }

    /// Called once the opening handshake has succeeded: starts the reader,
    /// and the idle check when `idle_timeout` is positive.
    void start(std::chrono::steady_clock::duration idle_timeout) {
        ws_.next_layer().set_owner(this);
        // Beast tells of a Close received only here, before it answers and
        // then waits for the peer's end of TCP. (The stream is ours: `this`
        // outlives it.)
        ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
            if (kind == bws::frame_type::close) close_received();
        });
        open_ = true;
        read_next();
        if (idle_timeout > std::chrono::steady_clock::duration::zero()) {
            idle_period_ = idle_timeout / 2;
            idle_due_ = Clock::now() + idle_period_;
            set_deadline();
        }
    }

    /// The code the connection ended with: that of the first Close, received
    /// or sent, or 1006 when it ended without one (once it has ended).
    std::uint16_t close_code() const noexcept { return close_code_; }

    /// Ends the connection for a listener that is closing: an open connection
    /// gets close 1001, one still in its opening handshake is dropped.
    void shut_down() override {
        if (!open_) {
            drop_transport();
            return;
        }
        asio::co_spawn(ws_.get_executor(), close(1001, {}), asio::detached);
    }

    void drop_transport() {
        dropped_ = true;
        linger_due_ = Clock::time_point::max();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        if (leave_when_dropped_) {
            leave_when_dropped_ = false;
            // Not from within the caller, which may be walking the server's queues.
            asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->leave(); });
        }
    }

    /// The handler is done and the connection closed: it stops counting as
    /// live once its socket is closed too (at most close_linger later).
    void leave_once_dropped() {
        if (dropped_)
            leave();
        else
            leave_when_dropped_ = true;
    }

    const RemoteAddress& remote_address() const noexcept override { return remote_; }

    /// The client a trusted proxy relays for, named by the request hook.
    void set_remote_address(RemoteAddress client) { remote_ = std::move(client); }

    boost::asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    awaitable<Message> recv() override {
        assert(!receiving_ && "one receiver per connection");
        receiving_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{receiving_};
        for (;;) {
            if (!incoming_.empty()) co_return take_message();
            if (ended_) throw closed_error();
            co_await wait_for_arrival();
        }
    }

    std::optional<Message> try_recv() override {
        if (!incoming_.empty()) return take_message();
        if (ended_) throw closed_error();
        return std::nullopt;
    }

    void when_ready(std::chrono::steady_clock::duration limit, ReadyHandler ready) override {
        assert(!receiving_ && "one receiver per connection");
        receiving_ = true;
        ready_ = std::move(ready);
        const auto now = Clock::now();
        watch_due_ = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
        if (!incoming_.empty() || ended_) notify_receiver();
        set_deadline();
    }

    bool try_send(Message& message) override {
        if (!can_frame_directly() || ws_.next_layer().buffered() >= send_high_water) return false;
        if (write_to_buffer(message.binary, message.data)) return false;
        schedule_flush();
        return true;
    }

    awaitable<void> send(Message message) override {
        if (ended_ || closing_) throw closed_error();
        if (try_send(message)) co_return;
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
        if (ec) throw closed_error();
    }

    awaitable<void> ping() override {
        if (ended_ || closing_) throw closed_error();
        auto [ec] = co_await enqueue(Frame{Frame::ping, false, 0, {}});
        if (ec) throw closed_error();
    }

    awaitable<void> close(std::uint16_t code, std::string reason) override {
        if (ended_ && !writer_running_) co_return;
        if (closing_ || ended_) {
            // Completes once the writer is past the close already queued.
            co_await enqueue(Frame{Frame::barrier, false, 0, {}});
            co_return;
        }
        closing_ = true;
        co_await enqueue(Frame{Frame::close, false, code, std::move(reason)});
    }

private:
    struct Frame {
        enum Kind : std::uint8_t { data, ping, close, barrier } kind;
        bool binary;
        std::uint16_t close_code;
        std::string payload;  // message, or close reason
        Completion<boost::system::error_code> done;

        Frame(Kind k, bool b, std::uint16_t code, std::string p)
            : kind(k), binary(b), close_code(code), payload(std::move(p)) {}
        Frame(Frame&&) noexcept = default;
        Frame& operator=(Frame&&) noexcept = default;
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
    };

    ConnectionClosed closed_error() const {
        return ConnectionClosed(ended_ ? close_code_ : sent_close_code_, ended_ ? close_reason_ : std::string());
    }

    using Clock = std::chrono::steady_clock;

    /// Suspends the receiving task until notify_receiver(). Not a coroutine
    /// itself, and no timer: the waiting handler is all that is kept.
    auto wait_for_arrival() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { arrival_ = Completion<>(std::move(handler)); }, use_awaitable);
    }

    /// Wakes the receiving task, or the watch of when_ready() (which the
    /// connection's deadline ends at its limit). Within a read completion the
    /// watch is woken as that completion returns: the reader is then waiting
    /// for the peer and Beast is past its read, as in a handler of its own,
    /// and the answer to a lone message goes out without a turn of the loop
    /// and a poll of the reactor first.
    void notify_receiver() {
        if (arrival_) {
            arrival_.post(ws_.get_executor());
        } else if (ready_ && !watch_woken_) {
            watch_woken_ = true;
            if (read_completions_ > 0) {
                wake_after_read_ = true;
                return;
            }
            asio::post(ws_.get_executor(), [weak = this->weak_from_this()] {
                if (auto self = weak.lock()) self->watch_done();
            });
        }
    }

    void watch_done() {
        watch_woken_ = false;
        if (!ready_) return;
        const bool ready = !incoming_.empty() || ended_;
        // Woken for nothing (a wake-up meant for an earlier wait): go on.
        if (!ready && Clock::now() < watch_due_) return;
        watch_due_ = Clock::time_point::max();
        receiving_ = false;
        std::exchange(ready_, nullptr)(ready);
    }

    // One deadline per connection, in the server's queue, serves the idle
    // check, the limit of a watch and the linger after the end: it is set for
    // whichever comes first.
    void set_deadline() {
        const auto due = std::min({watch_due_, idle_due_, linger_due_});
        ServerState* server = server_state();
        if (due == Clock::time_point::max() || !server) return;
        // A deadline no later is reached first and sets the next one.
        if (Deadline::scheduled() && Deadline::due() <= due) return;
        server->deadlines->schedule(*this, due);
    }

    void deadline_reached() override {
        const auto self = this->shared_from_this();  // the watch's handler may hold the last other handle
        const auto now = Clock::now();
        if (now >= watch_due_) watch_done();
        if (now >= idle_due_) idle_check();
        if (now >= linger_due_) drop_transport();
        set_deadline();
    }

    /// What a queued data frame counts against the high-water mark: its
    /// payload and its place in the queue, so that a flood of empty messages
    /// is bounded too.
    static std::size_t queue_cost(std::size_t payload) { return payload + sizeof(Frame); }

    Message take_message() {
        Message message = incoming_.pop();
        if (incoming_.empty()) arrived_unseen_ = false;
        if (reader_paused_ && !ended_) {
            reader_paused_ = false;
            read_next();
        }
        return message;
    }

    /// Queues the frame in the same step as the call and completes once the
    /// writer has handed it to the transport (or failed to).
    auto enqueue(Frame frame) {
        auto token = as_tuple(use_awaitable);
        return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [this](auto handler, Frame frame) {
                frame.done = Completion<boost::system::error_code>(std::move(handler));
                push_frame(std::move(frame));
            },
            token, std::move(frame));
    }

    /// A data frame may go straight into the write buffer: nothing queued or
    /// being written goes before it, and the stream is open and unbroken.
    bool can_frame_directly() {
        return !ended_ && !closing_ && outgoing_.empty() && !writer_busy_ && ws_.is_open() &&
               !ws_.next_layer().failed();
    }

    /// Frames a whole message into the write-behind buffer; nothing is
    /// written when it fails (the stream has stopped).
    boost::system::error_code write_to_buffer(bool binary, const std::string& data) {
        boost::system::error_code ec;
        ws_.binary(binary);
        ws_.write(asio::buffer(data), ec);
        return ec;
    }

    /// On a quiet loop (the message being answered is the only one read
    /// since the last flush decision, and no posted flush waits) the flush
    /// starts at once: a lone message goes out in the turn that handles it,
    /// not one turn and one poll of the reactor later. Otherwise it is posted,
    /// and put off while messages are still being read (the burst that fills
    /// this buffer may not be over), for a bounded number of turns and while
    /// the buffer holds less than a batch.
    void schedule_flush() {
        if (flush_scheduled_) return;
        const bool quiet = messages_read - messages_read_at_flush <= 1 && flushes_posted == 0;
        messages_read_at_flush = messages_read;
        if (quiet) {
            ws_.next_layer().flush();
            return;
        }
        flush_scheduled_ = true;
        post_flush(0, messages_read, PostedFlush());
    }

    void post_flush(int turn, std::uint64_t read_mark, PostedFlush posted) {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), turn, read_mark, posted = std::move(posted)]() mutable {
            auto& layer = self->ws_.next_layer();
            if (messages_read != read_mark && turn < flush_max_turns && layer.buffered() < flush_batch) {
                self->post_flush(turn + 1, messages_read, std::move(posted));
                return;
            }
            self->flush_scheduled_ = false;
            messages_read_at_flush = messages_read;
            layer.flush();
        });
    }

    /// A flush failed: the transport is broken. A running writer finds out
    /// itself, and a close Beast has begun ends by its own read; otherwise it
    /// ends here, as the writer would have ended it.
    void write_failed() override {
        if (writer_running_ || !ws_.is_open()) return;
        if (!ended_) end(1006, {});
        drop_transport();
    }

    std::shared_ptr<void> keep_alive() override { return this->shared_from_this(); }

    /// Beast ends the WebSocket itself: after a protocol error, or after the
    /// closing handshake. The user hears of it now, not once the peer has
    /// ended TCP.
    void tearing_down() override {
        if (!ended_) end(closing_ ? sent_close_code_ : 1006, {});
    }

    /// A Close has been received (Beast answers it once this returns).
    void close_received() {
        const bws::close_reason& reason = ws_.reason();
        // Beast refuses every undefined code but those of 5000 and above.
        if (reason.code != bws::close_code::none && !close_code_allowed_on_wire(reason.code)) {
            fail(bws::close_code::protocol_error);
            return;
        }
        end(reason.code, std::string(reason.reason.c_str()));
    }

    /// Fails the connection for a fault Beast lets pass: Beast sends a Close
    /// with `code` (unless a Close has gone out already) and then goes on
    /// closing as usual; the user hears of the end at once.
    void fail(bws::close_code code) {
        if (!close_started_ && ws_.is_open()) {
            close_started_ = true;
            closing_ = true;
            failing_ = true;
            ws_.async_close(code, [self = this->shared_from_this()](boost::system::error_code) {
                self->failing_ = false;
                self->release_if_unused();
            });
        }
        end(1006, {});
    }

    /// Once the connection has ended and neither the reader, the writer nor
    /// a close of Beast's uses the socket any more, it is closed.
    void release_if_unused() {
        if (ended_ && !reader_active_ && !writer_running_ && !failing_ && !dropped_) drop_transport();
    }

    /// The messages read so far are all the receiver gets for now.
    void reading_transport() override {
        heard_from_peer_ = true;
        wake_receiver();
    }

    // The idle time-out with keep-alive pings, checked every half period:
    // a period without a byte from the peer gets a ping, a second one ends
    // the connection. Beast offers the same, but re-arms its timer on every
    // read; this one is re-armed only when it fires. Any progress of the
    // reader (a message, a pong, part of a frame) makes Beast read the
    // transport again, which counts as hearing from the peer.
    void idle_check() {
        idle_due_ = Clock::time_point::max();
        if (ended_ || !ws_.is_open()) return;
        // Once a period the stream gives back what a busy spell left.
        ws_.next_layer().trim();
        if (heard_from_peer_ || (reader_paused_ && !closing_)) {
            // A paused reader is ours, not the peer's silence (but once a
            // close is queued, nobody may take what it holds).
            heard_from_peer_ = false;
            idle_pinged_ = false;
        } else if (!idle_pinged_) {
            idle_pinged_ = true;
            push_frame(Frame{Frame::ping, false, 0, {}});
        } else {
            // Silent through a ping and two periods: the peer is gone.
            end(1006, {});
            drop_transport();
            return;
        }
        idle_due_ = Clock::now() + idle_period_;
    }

    void wake_receiver() {
        if (!arrived_unseen_) return;
        arrived_unseen_ = false;
        notify_receiver();
    }

    void push_frame(Frame frame) {
        outgoing_.push(std::move(frame));
        if (!writer_running_) {
            writer_running_ = true;
            asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
        }
    }

    void complete(Frame& frame, boost::system::error_code ec) {
        if (frame.done) frame.done.post(ws_.get_executor(), ec);
    }

    /// Starts reading the next message, or pauses while the queue is full.
    /// A pending read keeps the connection alive.
    void read_next() {
        if (incoming_.size() >= max_queue_) {
            reader_paused_ = true;
            wake_receiver();
            return;
        }
        read_part();
        // A read parked behind our own close would hold the messages back
        // until the close ends.
        if (closing_) wake_receiver();
    }

    /// Reads the next part of the message. The message is put together here
    /// rather than by Beast's whole-message read, whose operation would add
    /// its own state to the one every waiting connection holds.
    void read_part() {
        const std::size_t have = reading_.size();
        // At the start of a message: first_read_; within one, what is left
        // of the frame.
        const std::size_t room = ws_.read_size_hint(first_read_);
        if (have == 0 && reading_.capacity() < room) reading_ = message_blocks::take(room);
        reading_.resize(have + room);
        reader_active_ = true;
        auto on_read = [self = this->shared_from_this(), have](boost::system::error_code ec, std::size_t n) {
            ++self->read_completions_;
            self->reader_active_ = false;
            self->reading_.resize(have + n);
            if (!ec && !self->ws_.is_message_done())
                self->read_part();
            else
                self->read_done(ec);
            if (--self->read_completions_ == 0) self->wake_after_read();
        };
        // A part Beast has already completes at once when this is the last
        // step of a read completion (see read_completion_executor.hpp).
        ws_.async_read_some(asio::buffer(reading_.data() + have, room),
                            asio::bind_executor(ReadCompletionExecutor(ws_.get_executor(), &read_completions_), std::move(on_read)));
    }

    /// The wake-up of the watch that a read completion put off until it returned.
    void wake_after_read() {
        if (!std::exchange(wake_after_read_, false)) return;
        watch_done();
    }

    void read_done(boost::system::error_code ec) {
        if (ec) {
            if (ec == bws::error::closed)
                end(ws_.reason().code, std::string(ws_.reason().reason.c_str()));
            else
                end(closing_ ? sent_close_code_ : 1006, {});
            // Whatever ended the reading, nothing more comes from this socket.
            release_if_unused();
            return;
        }
        if (ws_.got_text() && !ends_on_whole_code_point(reading_)) {
            std::string().swap(reading_);
            fail(bws::close_code::bad_payload);
            return;
        }
        first_read_ = std::clamp(reading_.size(), min_first_read, max_first_read);
        incoming_.push(Message{std::exchange(reading_, std::string()), !ws_.got_text()});
        ++messages_read;
        arrived_unseen_ = true;
        if (ended_) {
            // Ended by the writer meanwhile: the message is still received.
            wake_receiver();
            release_if_unused();
            return;
        }
        read_next();
    }

    awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<BasicConnection> self) {  // keeps the connection alive
        auto& layer = ws_.next_layer();
        while (!outgoing_.empty()) {
            bool failed = false;
            while (!outgoing_.empty() && !failed && layer.buffered() < flush_threshold) {
                Frame frame = outgoing_.pop();
                if (frame.kind == Frame::data) queued_bytes_ -= queue_cost(frame.payload.size());
                boost::system::error_code ec;
                // A data frame goes into the buffer like a direct send; the
                // flush below writes it.
                const bool framed = frame.kind == Frame::data && !ended_ && ws_.is_open() && !layer.failed() &&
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
            auto [ec] = co_await layer.async_flush(as_tuple(use_awaitable));
            if (ec || failed) {
                // The transport is broken: fail what is queued and make sure
                // the reader ends too.
                if (!ended_) end(1006, {});
                while (!outgoing_.empty()) {
                    Frame frame = outgoing_.pop();
                    if (frame.kind == Frame::data) queued_bytes_ -= queue_cost(frame.payload.size());
                    complete(frame, frame.kind == Frame::barrier || frame.kind == Frame::close ? boost::system::error_code{}
                                                                                              : asio::error::broken_pipe);
                }
                drop_transport();
            }
        }
        writer_running_ = false;
        release_if_unused();
    }

    awaitable<boost::system::error_code> write_frame(Frame& frame) {
        using boost::system::error_code;
        switch (frame.kind) {
            case Frame::data: {
                if (ended_) co_return asio::error::broken_pipe;
                ws_.binary(frame.binary);
                auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.payload), as_tuple(use_awaitable));
                co_return ec;
            }
            case Frame::ping: {
                if (ended_) co_return asio::error::broken_pipe;
                auto [ec] = co_await ws_.async_ping({}, as_tuple(use_awaitable));
                co_return ec;
            }
            case Frame::close: {
                sent_close_code_ = frame.close_code;
                if (ended_) co_return error_code{};
                // The close handshake waits for the peer's answer, so what is
                // batched so far must go out first.
                co_await ws_.next_layer().async_flush(as_tuple(use_awaitable));
                // Meanwhile Beast may have begun a close of its own.
                if (ended_ || close_started_ || !ws_.is_open()) co_return error_code{};
                close_started_ = true;
                end(frame.close_code, frame.payload);
                // Ended for the user, so its close() is done; the closing
                // handshake goes on here, within close_linger.
                complete(frame, error_code{});
                // A code that may not travel on the wire goes as a Close without one.
                bws::close_reason wire_reason;
                if (close_code_allowed_on_wire(frame.close_code))
                    wire_reason = bws::close_reason(static_cast<bws::close_code>(frame.close_code), frame.payload);
                auto [ec] = co_await ws_.async_close(wire_reason, as_tuple(use_awaitable));
                co_return ec;
            }
            case Frame::barrier:
                co_return error_code{};
        }
        co_return error_code{};
    }

    /// The end for the user. The socket is closed once nothing uses it any
    /// more, and close_linger from now at the latest.
    void end(std::uint16_t code, std::string reason) {
        if (ended_) return;
        ended_ = true;
        close_code_ = code;
        close_reason_ = std::move(reason);
        arrived_unseen_ = false;
        notify_receiver();
        idle_due_ = Clock::time_point::max();
        if (!dropped_) {
            linger_due_ = Clock::now() + close_linger;
            Deadline::cancel();
            set_deadline();
        }
        // A paused reader stops here; nothing more comes from this socket.
        reader_paused_ = false;
        release_if_unused();
    }

    stream_type ws_;
    RemoteAddress remote_;
    std::size_t max_queue_;
    std::size_t queued_bytes_ = 0;  // queue_cost of the data frames waiting for the writer
    Fifo<Message> incoming_;
    Fifo<Frame> outgoing_;
    std::string reading_;  // the message being read, and the room offered for its next part
    std::size_t first_read_ = min_first_read;  // room for the start of the next message
    Completion<> arrival_;             // wakes the receiving task
    ReadyHandler ready_;               // the watch of when_ready()
    Clock::time_point watch_due_ = Clock::time_point::max();  // the limit of the watch
    Clock::time_point idle_due_ = Clock::time_point::max();   // the next idle check
    Clock::time_point linger_due_ = Clock::time_point::max();  // when an ended connection's socket is closed
    Clock::duration idle_period_{};
    bool heard_from_peer_ = false;  // the reader went back to the transport since the last idle check
    bool idle_pinged_ = false;      // the last idle check sent a ping
    bool watch_woken_ = false;  // a wake-up of the watch is posted, or put off
    bool wake_after_read_ = false;  // put off until the read completion returns
    int read_completions_ = 0;  // read completions under way, one inside the other (see read_completion_executor.hpp)
    bool open_ = false;
    bool reader_paused_ = false;   // the queue is full: no read pending
    bool arrived_unseen_ = false;  // messages queued since the receiver was last woken
    bool receiving_ = false;
    bool writer_running_ = false;
    bool writer_busy_ = false;      // the writer is handing a frame to Beast
    bool flush_scheduled_ = false;  // a flush of the direct frames is posted
    bool closing_ = false;  // a close is queued: no more sends
    bool close_started_ = false;  // a Close of ours has been handed to Beast
    bool failing_ = false;        // Beast's close after fail() is under way
    bool reader_active_ = false;  // a read of Beast's is pending
    bool ended_ = false;    // nothing more can be read or written
    bool dropped_ = false;  // the socket is closed
    bool leave_when_dropped_ = false;
    std::uint16_t close_code_ = 1006;
    std::uint16_t sent_close_code_ = 1006;
    std::string close_reason_;
};

}  // namespace ws::detail
