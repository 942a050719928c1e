#pragma once

// One connection to Redis, shared by the command connection and the
// subscriber: our own transport (a TCP socket, or TLS over it) carries the
// bytes, hiredis formats the commands (redisFormatCommandArgv) and parses the
// replies (its redisReader). No second thread and no second loop: one reader
// feeds the parser as bytes arrive, and the commands queued within one
// handler go out in one posted write (one write per batch).
//
// Time-outs are ours: one timer watches the oldest reply still owed. Redis
// answers in order, so a late oldest reply means every later one is late too;
// the connection is then dropped, and whoever relies on it learns of the loss.

#include "async/completion.hpp"
#include "redis/endpoint.hpp"
#include "redis/error.hpp"
#include "redis/reply.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct redisReader;
struct redisReply;

namespace redis {

using boost::asio::awaitable;

/// Called once when a connection ends other than by close(), with the reason.
using LossHandler = std::function<void(const std::string& reason)>;

/// Called for each message of a subscribed channel, in the order Redis sent
/// them, from within the read handler: it must not block and must not throw.
using MessageHandler = std::function<void(std::string_view payload)>;

namespace detail {

/// What waits for one reply: a coroutine's completion handler, type-erased.
/// Resumed from the executor's queue, never inline: the reader may be in the
/// middle of a batch of replies.
using ReplyWaiter = async::Completion<std::exception_ptr, Reply>;

class Transport;

class Link : public std::enable_shared_from_this<Link> {
public:
    /// Resolves and connects within options.connect_timeout, trying each
    /// address in turn, then runs AUTH (when the endpoint has a password) and
    /// SELECT (when its database is not 0) before anything else. Throws
    /// Error: connect_failed naming the endpoint, or refused when Redis
    /// refused the password or a permission, or TLS did not verify.
    static awaitable<std::shared_ptr<Link>> open(Endpoint endpoint, Options options);

    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const Endpoint& endpoint() const noexcept { return endpoint_; }
    /// True until the connection is lost or closed.
    bool connected() const noexcept { return state_ == State::open; }

    /// Queues a command; the argument texts are copied before this returns.
    /// Completes with the reply, or throws Error. `label` names the command
    /// in errors (never its arguments: AUTH carries the password).
    awaitable<Reply> request(std::span<const std::string_view> argv, std::string_view label);

    /// Queues a command whose reply nobody waits for; a failure still
    /// surfaces as the loss of the connection, and so does a refusal
    /// (is_refusal()), which would otherwise lose what the command carried
    /// without a word.
    void send(std::span<const std::string_view> argv);

    /// Subscribes to `channel`; completes once Redis confirmed it. Throws
    /// Error (refused when Redis answered with an error).
    awaitable<void> subscribe(std::string_view channel, MessageHandler handler);

    void on_loss(LossHandler handler) { loss_handler_ = std::move(handler); }

    /// How many batches of output were handed to the transport: one per
    /// batch of commands issued together (more while a write is under way).
    std::uint64_t flushes() const noexcept { return flushes_; }

    /// Ends the connection at once: replies still owed fail with
    /// Error(closed), and the loss handler is not called.
    void close();

private:
    // open: reading, commands may be queued. lost: Redis went away, a reply
    // was late, or what came could not be parsed. closed: by us. Both ends
    // are final.
    enum class State { open, lost, closed };
    // The writer: idle, a flush posted for the end of this turn, or a write
    // under way (whatever is queued meanwhile goes in the next one).
    enum class Writer { idle, flush_posted, writing };

    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        std::string label;
        ReplyWaiter waiter;   // empty: nobody waits for the reply
        std::string channel;  // a subscription's channel; empty for a command
        bool timed_out = false;
    };

    Link(const boost::asio::any_io_executor& executor, Endpoint endpoint, Options options,
         std::shared_ptr<Transport> transport);

    bool enqueue(std::span<const std::string_view> argv, std::string_view label, ReplyWaiter& waiter,
                 std::string_view channel = {});
    void fail_now(std::string_view label, ReplyWaiter& waiter);
    void end(State state, std::string reason);
    /// What a command fails with once the connection has ended.
    Error ended_error(std::string_view label) const;
    std::exception_ptr failure(const Pending& pending) const;

    void read();
    void on_read(const boost::system::error_code& ec, std::size_t size);
    void deliver(const redisReply& reply);
    bool deliver_pushed(const redisReply& reply);
    void flush();
    void on_written(const boost::system::error_code& ec);
    void arm_timer();
    void timer_fired(boost::system::error_code ec);
    void check_deadlines();

    boost::asio::any_io_executor executor_;
    Endpoint endpoint_;
    std::string where_;  // endpoint_.to_string(), for errors
    Options options_;
    std::shared_ptr<Transport> transport_;
    State state_ = State::open;
    std::string end_reason_;  // why it ended, once it has
    /// TLS failed before Redis answered anything: Redis turned down our
    /// certificate (TLS 1.3 tells a client so only after its handshake).
    bool tls_turned_down_ = false;
    bool answered_ = false;  // a reply has come

    redisReader* reader_ = nullptr;
    std::unique_ptr<char[]> input_;  // what one read takes
    std::string output_;             // commands queued and not yet handed over
    std::string writing_;            // the batch the transport writes now
    Writer writer_ = Writer::idle;

    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    std::deque<Pending> pending_;  // replies owed, oldest first
    std::map<std::string, MessageHandler, std::less<>> channels_;
    LossHandler loss_handler_;
    std::uint64_t flushes_ = 0;
};

}  // namespace detail
}  // namespace redis
