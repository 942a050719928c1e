#pragma once

// hiredis's asynchronous context driven by our own event loop, shared by the
// command connection and the subscriber. No second thread and no second
// loop: hiredis's socket sits in a stream_descriptor, a readable socket is
// handed to redisAsyncHandleRead, and the commands queued within one handler
// go out in one posted redisAsyncHandleWrite (one write per batch). We wait
// for writability only to connect and when the socket buffer is full.
//
// hiredis 0.14 has no timers, so time-outs are ours: one timer for the
// connect, then the same timer watches the oldest reply still owed. Redis
// answers in order, so a late oldest reply means every later one is late too;
// the connection is then dropped, and whoever relies on it learns of the loss.

#include "redis/endpoint.hpp"
#include "redis/error.hpp"
#include "redis/reply.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct redisAsyncContext;

namespace redis {

using boost::asio::awaitable;

/// Called once when a connection ends other than by close(), with the reason.
using LossHandler = std::function<void(const std::string& reason)>;

/// Called for each message of a subscribed channel, in the order Redis sent
/// them, from within the read handler: it must not block and must not throw.
using MessageHandler = std::function<void(std::string_view payload)>;

namespace detail {

/// What waits for one reply: a coroutine's completion handler, type-erased.
class ReplyWaiter {
public:
    ReplyWaiter() = default;
    template <class Handler>
    explicit ReplyWaiter(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    /// Resumes the waiter from the executor's queue, never inline: hiredis
    /// may be in the middle of a callback.
    void complete(const boost::asio::any_io_executor& executor, std::exception_ptr error, Reply reply = {}) {
        boost::asio::post(executor, [impl = std::move(impl_), error, reply = std::move(reply)]() mutable {
            impl->call(error, std::move(reply));
        });
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(std::exception_ptr error, Reply reply) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void call(std::exception_ptr error, Reply reply) override { std::move(handler)(error, std::move(reply)); }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    /// Resolves and connects within options.connect_timeout, trying each
    /// address in turn. Throws Error(connect_failed) naming host:port.
    static awaitable<std::shared_ptr<Link>> open(Endpoint endpoint, Options options);

    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const Endpoint& endpoint() const noexcept { return endpoint_; }
    /// True from the connect until the connection is lost or closed.
    bool connected() const noexcept { return ac_ != nullptr && connected_; }

    /// Queues a command; the argument texts are copied before this returns.
    /// Completes with the reply, or throws Error. `label` names the command
    /// in errors.
    awaitable<Reply> request(std::span<const std::string_view> argv, std::string_view label);

    /// Queues a command whose reply nobody waits for; a failure still
    /// surfaces as the loss of the connection.
    void send(std::span<const std::string_view> argv);

    /// Subscribes to `channel`; completes once Redis confirmed it.
    awaitable<void> subscribe(std::string_view channel, MessageHandler handler);

    void on_loss(LossHandler handler) { loss_handler_ = std::move(handler); }

    /// How many times queued output was handed to the socket: one per batch
    /// of commands issued together (more when the socket buffer fills).
    std::uint64_t flushes() const noexcept { return flushes_; }

    /// Ends the connection at once: replies still owed fail with
    /// Error(closed), and the loss handler is not called.
    void close();

private:
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        std::string label;
        ReplyWaiter waiter;  // empty: nobody waits for the reply
        bool timed_out = false;
    };
    struct Channel {
        Link* link;
        std::string name;
        MessageHandler handler;
    };

    Link(const boost::asio::any_io_executor& executor, Endpoint endpoint, Options options);

    awaitable<void> connect_to(const std::string& address, std::chrono::steady_clock::time_point deadline);
    bool enqueue(std::span<const std::string_view> argv, std::string_view label, ReplyWaiter& waiter);
    void fail_now(std::string_view label, ReplyWaiter& waiter);
    void drop(std::string reason);
    std::exception_ptr failure(const Pending& pending) const;

    // Event hooks hiredis calls (through static trampolines in link.cpp).
    void add_read();
    void del_read() { want_read_ = false; }
    void add_write();
    void del_write() { need_writable_ = false; }
    void cleanup();
    void flush();
    void wait_writable();
    void arm_timer();
    void timer_fired(boost::system::error_code ec);
    void check_deadlines();

    // Replies hiredis delivers.
    void connect_finished(bool ok);
    void reply_arrived(redisAsyncContext* ac, const void* reply);
    void message_arrived(Channel& channel, const void* reply);
    std::string hiredis_error(const redisAsyncContext* ac) const;

    friend struct Hooks;

    boost::asio::any_io_executor executor_;
    Endpoint endpoint_;
    std::string where_;  // "host:port" for errors
    Options options_;
    redisAsyncContext* ac_ = nullptr;
    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer timer_;
    std::deque<Pending> pending_;  // replies owed, oldest first
    std::list<Channel> channels_;  // stable addresses: hiredis keeps pointers
    ReplyWaiter connect_waiter_;
    LossHandler loss_handler_;
    std::string closing_reason_;  // why we ended the connection, when we did
    std::string end_reason_;      // why it ended, once it has
    bool connecting_ = false;
    bool connected_ = false;
    bool closed_by_us_ = false;
    bool want_read_ = false;
    bool reading_ = false;
    bool flush_posted_ = false;
    bool in_flush_ = false;
    bool need_writable_ = false;
    bool waiting_writable_ = false;
    bool timer_armed_ = false;
    std::uint64_t flushes_ = 0;
};

}  // namespace detail
}  // namespace redis
