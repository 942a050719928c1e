#pragma once

// The reader of one connection: the only code that reads the socket. It keeps
// reading whole messages into a bounded queue and pauses while the queue is
// full. It wakes the receiver (a task in recv(), or the watch of
// when_ready()) once Beast has to wait for the socket (or the queue is full),
// so that the receiver takes a whole burst in one go rather than message by
// message.

#include "async/completion.hpp"
#include "websocket/fifo.hpp"
#include "websocket/message_blocks.hpp"
#include "websocket/read_completion_executor.hpp"
#include "websocket/server_state.hpp"
#include "websocket/utf8_end.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

/// The room offered for the start of a message, which a waiting connection
/// holds until it arrives (Beast would offer 1536 bytes): the size of the
/// previous message, within these bounds. The least is what a string holds
/// without a block of its own, so a connection whose last message was short
/// holds none while it waits. A longer message gets the rest at its size.
inline const std::size_t min_first_read = std::string().capacity();
inline constexpr std::size_t max_first_read = 8 * 1024;

/// The reader of a BasicConnection (`Owner`), and the receiving end of its
/// queue.
template <class Owner>
class ConnectionReader {
protected:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionReader(std::size_t max_queue) : max_queue_(max_queue == 0 ? 1 : max_queue) {}

    Owner& owner() noexcept { return static_cast<Owner&>(*this); }

    // --- The receiving side ------------------------------------------------

    awaitable<Message> receive() {
        assert(!receiving_ && "one receiver per connection");
        receiving_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{receiving_};
        for (;;) {
            if (!incoming_.empty()) co_return take_message();
            if (owner().ended()) throw owner().closed_error();
            co_await wait_for_arrival();
        }
    }

    std::optional<Message> try_receive() {
        if (!incoming_.empty()) return take_message();
        if (owner().ended()) throw owner().closed_error();
        return std::nullopt;
    }

    void watch(Clock::duration limit, ReadyHandler&& ready) {
        assert(!receiving_ && "one receiver per connection");
        receiving_ = true;
        ready_ = std::move(ready);
        Owner& c = owner();
        c.watch_for(limit);
        if (!incoming_.empty() || c.ended()) notify_receiver();
        c.set_deadline();
    }

    /// Suspends the receiving task until notify_receiver(). Not a coroutine
    /// itself, and no timer: the waiting handler is all that is kept.
    auto wait_for_arrival() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { arrival_ = async::Completion<>(std::move(handler)); }, asio::use_awaitable);
    }

    /// Wakes the receiving task, or the watch of when_ready() (which the
    /// connection's deadline ends at its limit). Within a read completion the
    /// watch is woken as that completion returns: the reader is then waiting
    /// for the peer and Beast is past its read, as in a handler of its own,
    /// and the answer to a lone message goes out without a turn of the loop
    /// and a poll of the reactor first.
    void notify_receiver() {
        if (arrival_) {
            arrival_.post(owner().ws_.get_executor());
        } else if (ready_ && !watch_woken_) {
            watch_woken_ = true;
            if (read_completions_ > 0) {
                wake_after_read_ = true;
                return;
            }
            asio::post(owner().ws_.get_executor(), [weak = owner().weak_from_this()] {
                if (auto c = weak.lock()) c->watch_done();
            });
        }
    }

    void watch_done() {
        watch_woken_ = false;
        if (!ready_) return;
        Owner& c = owner();
        const bool ready = !incoming_.empty() || c.ended();
        // Woken for nothing (a wake-up meant for an earlier wait): go on.
        if (!ready && Clock::now() < c.watch_due_) return;
        c.watch_over();
        receiving_ = false;
        std::exchange(ready_, nullptr)(ready);
    }

    void wake_receiver() {
        if (!arrived_unseen_) return;
        arrived_unseen_ = false;
        notify_receiver();
    }

    Message take_message() {
        Message message = incoming_.pop();
        if (incoming_.empty()) arrived_unseen_ = false;
        if (reader_paused_ && !owner().ended()) {
            reader_paused_ = false;
            read_next();
        }
        return message;
    }

    // --- The reader --------------------------------------------------------

    /// Beast is about to wait for the transport: the messages read so far are
    /// all the receiver gets for now.
    void reading_transport() {
        owner().heard_from_peer_ = true;
        wake_receiver();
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
        if (owner().closing()) wake_receiver();
    }

    /// Reads the next part of the message. The message is put together here
    /// rather than by Beast's whole-message read, whose operation would add
    /// its own state to the one every waiting connection holds.
    void read_part() {
        Owner& c = owner();
        const std::size_t have = reading_.size();
        // At the start of a message: first_read_; within one, what is left
        // of the frame.
        const std::size_t room = c.ws_.read_size_hint(first_read_);
        if (have == 0 && reading_.capacity() < room) reading_ = message_blocks::take(room);
        reading_.resize(have + room);
        ++c.socket_users_;
        auto on_read = [keep = c.shared_from_this(), have](boost::system::error_code ec, std::size_t n) {
            Owner& c = *keep;
            ++c.read_completions_;
            --c.socket_users_;
            c.reading_.resize(have + n);
            if (!ec && !c.ws_.is_message_done())
                c.read_part();
            else
                c.read_done(ec);
            if (--c.read_completions_ == 0) c.wake_after_read();
        };
        // A part Beast has already completes at once when this is the last
        // step of a read completion (see read_completion_executor.hpp).
        c.ws_.async_read_some(
            asio::buffer(reading_.data() + have, room),
            asio::bind_executor(ReadCompletionExecutor(c.ws_.get_executor(), &read_completions_), std::move(on_read)));
    }

    /// The wake-up of the watch that a read completion put off until it returned.
    void wake_after_read() {
        if (!std::exchange(wake_after_read_, false)) return;
        watch_done();
    }

    void read_done(boost::system::error_code ec) {
        Owner& c = owner();
        if (ec) {
            if (ec == bws::error::closed)
                c.end(c.ws_.reason().code, std::string(c.ws_.reason().reason.c_str()));
            else
                c.end(c.code_without_close(), {});
            // Whatever ended the reading, nothing more comes from this socket.
            c.drop_if_unused();
            return;
        }
        if (c.ws_.got_text() && !ends_on_whole_code_point(reading_)) {
            std::string().swap(reading_);
            c.fail(bws::close_code::bad_payload);
            return;
        }
        first_read_ = std::clamp(reading_.size(), min_first_read, max_first_read);
        incoming_.push(Message{std::exchange(reading_, std::string()), !c.ws_.got_text()});
        ++messages_read;
        arrived_unseen_ = true;
        if (c.ended()) {
            // Ended by the writer meanwhile: the message is still received.
            wake_receiver();
            c.drop_if_unused();
            return;
        }
        read_next();
    }

    Fifo<Message> incoming_;
    std::string reading_;                      // the message being read, and the room offered for its next part
    std::size_t first_read_ = min_first_read;  // room for the start of the next message
    std::size_t max_queue_;
    async::Completion<> arrival_;  // wakes the receiving task
    ReadyHandler ready_;           // the watch of when_ready()
    int read_completions_ = 0;    // read completions under way, one inside the other (see read_completion_executor.hpp)
    bool reader_paused_ = false;  // the queue is full: no read pending
    bool arrived_unseen_ = false;  // messages queued since the receiver was last woken
    bool receiving_ = false;
    bool watch_woken_ = false;      // a wake-up of the watch is posted, or put off
    bool wake_after_read_ = false;  // put off until the read completion returns
};

}  // namespace ws::detail
