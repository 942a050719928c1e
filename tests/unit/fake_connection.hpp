#pragma once

// A scripted stand-in for one WebSocket connection. The test feeds it client
// messages, time-outs and hang-ups, and reads back what the server sent.
// Like the real layer it queues a send at the moment the send is awaited,
// before its first suspension, and every operation on an ended connection
// fails at once with ws::ConnectionClosed. Sends, pings and closes give way
// once, so tasks interleave as they do over sockets; a send can also be held
// open until the test releases it, to open the windows between a step and
// the completion of its reply.

#include "websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Duration = std::chrono::steady_clock::duration;

class FakeConnection : public ws::Connection {
public:
    FakeConnection(boost::asio::any_io_executor executor, ws::RemoteAddress address)
        : executor_(executor),
          address_(std::move(address)),
          wakeup_(executor, std::chrono::steady_clock::time_point::max()) {}

    // --- the client's side -------------------------------------------------

    void push(std::string text) { push_message(ws::Message(std::move(text), false)); }
    void push_binary(std::string bytes) { push_message(ws::Message(std::move(bytes), true)); }

    /// The next timed wait (when_ready) ends at its limit (a silent period).
    void push_timeout() {
        inbox_.push_back(std::nullopt);
        wake();
    }

    /// The client goes away: pending and later receives fail.
    void hang_up(std::uint16_t code = 1000) {
        end(code, {});
        wake();
    }

    /// The transport breaks but the task waiting in recv is not woken yet:
    /// sends to this connection fail from now on while its own task has not
    /// yet noticed. wake() lets the task notice.
    void break_link() { end(1006, {}); }
    void wake() {
        wakeup_.cancel();
        tell_watcher();
    }

    /// Holds the next send on this connection open (queued, not completed)
    /// until release().
    void hold_next_send() { hold_next_ = true; }
    void release() {
        held_ = false;
        wake();
    }

    /// A server-initiated close ends the connection without waking its task.
    bool quiet_close = false;

    /// Makes close() fail with this error instead of closing.
    std::function<void()> close_failure;

    /// Makes every send fail with this error.
    std::function<void()> send_failure;

    // --- what the server did -----------------------------------------------

    std::vector<ws::Message> sent;
    std::vector<Duration> limits;  // of every when_ready
    int pings = 0;
    int closes = 0;                                                    // closes by the server that ended the connection
    std::optional<std::pair<std::uint16_t, std::string>> close_frame;  // of the first such close

    bool ended() const { return ended_; }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : sent) out.push_back(m.binary ? "<binary>" + m.data : m.data);
        return out;
    }

    // --- ws::Connection ----------------------------------------------------

    const ws::RemoteAddress& remote_address() const noexcept override { return address_; }
    boost::asio::any_io_executor get_executor() override { return executor_; }

    ws::awaitable<ws::Message> recv() override {
        for (;;) {
            if (!inbox_.empty()) {
                auto next = std::move(inbox_.front());
                inbox_.pop_front();
                if (next) co_return std::move(*next);
                continue;  // a time-out means nothing to a plain receive
            }
            if (ended_) throw ws::ConnectionClosed(code_, reason_);
            co_await wait();
        }
    }

    std::optional<ws::Message> try_recv() override {
        if (!inbox_.empty() && inbox_.front()) {
            auto next = std::move(*inbox_.front());
            inbox_.pop_front();
            return next;
        }
        if (inbox_.empty() && ended_) throw ws::ConnectionClosed(code_, reason_);
        return std::nullopt;
    }

    void when_ready(Duration limit, ws::ReadyHandler ready) override {
        limits.push_back(limit);
        watcher_ = std::move(ready);
        tell_watcher();
    }

    ws::awaitable<void> send(ws::Message message) override {
        if (ended_) throw ws::ConnectionClosed(code_, reason_);
        if (send_failure) send_failure();
        sent.push_back(std::move(message));
        if (hold_next_) {
            hold_next_ = false;
            held_ = true;
            while (held_ && !ended_) co_await wait();
            held_ = false;
            if (ended_) throw ws::ConnectionClosed(code_, reason_);
            co_return;
        }
        co_await yield();
    }

    ws::awaitable<void> ping() override {
        if (ended_) throw ws::ConnectionClosed(code_, reason_);
        ++pings;
        co_await yield();
    }

    ws::awaitable<void> close(std::uint16_t code, std::string reason) override {
        if (close_failure) close_failure();
        if (ended_) co_return;
        ++closes;
        close_frame.emplace(code, reason);
        end(code, std::move(reason));
        if (!quiet_close) wake();
        co_await yield();
    }

private:
    // A watch ends (posted, as the real one) at a waiting message or the end
    // (true), or at a scripted time-out (false).
    void tell_watcher() {
        if (!watcher_ || (inbox_.empty() && !ended_)) return;
        bool ready = true;
        if (!inbox_.empty() && !inbox_.front()) {
            inbox_.pop_front();
            ready = false;
        }
        boost::asio::post(executor_, [ready, watcher = std::exchange(watcher_, nullptr)] { watcher(ready); });
    }

    void push_message(ws::Message m) {
        inbox_.push_back(std::move(m));
        wake();
    }

    void end(std::uint16_t code, std::string reason) {
        if (ended_) return;
        ended_ = true;
        code_ = code;
        reason_ = std::move(reason);
    }

    ws::awaitable<void> wait() { co_await wakeup_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }

    ws::awaitable<void> yield() { co_await boost::asio::post(executor_, boost::asio::use_awaitable); }

    boost::asio::any_io_executor executor_;
    ws::RemoteAddress address_;
    boost::asio::steady_timer wakeup_;              // never expires; cancelled to wake every waiter
    std::deque<std::optional<ws::Message>> inbox_;  // nullopt: a time-out
    ws::ReadyHandler watcher_;
    bool ended_ = false;
    std::uint16_t code_ = 1006;
    std::string reason_;
    bool hold_next_ = false;
    bool held_ = false;
};

}  // namespace fake
