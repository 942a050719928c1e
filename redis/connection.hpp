#pragma once

// A connection to Redis for commands (and publishing), driven by our own
// event loop. Commands are binary-safe argument lists; replies come back in
// the order the commands were issued, and commands issued within one handler
// leave in one write. Single-threaded: use it from the loop it was opened on.

#include "redis/endpoint.hpp"
#include "redis/error.hpp"
#include "redis/link.hpp"
#include "redis/reply.hpp"
#include "redis/script.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace redis {

class Connection {
public:
    /// Connects, authenticates when the endpoint has a password, and selects
    /// endpoint.db. Throws Error(connect_failed), or Error(refused) when Redis
    /// refused the password or a permission, or TLS did not verify.
    static awaitable<std::unique_ptr<Connection>> open(Endpoint endpoint, Options options = {});

    /// Closes: replies still owed fail with Error(closed).
    ~Connection();

    const Endpoint& endpoint() const noexcept { return link_->endpoint(); }
    /// False once the connection was lost or closed; it never comes back.
    bool connected() const noexcept { return link_->connected(); }

    /// Runs a command. A reply that is an error ("-ERR ...") is returned as
    /// such; no reply in time, or no connection, throws Error. The texts
    /// need only live until the first suspension.
    awaitable<Reply> command(std::span<const std::string_view> argv);
    awaitable<Reply> command(std::initializer_list<std::string_view> argv);

    /// Issues a command nobody waits for (a publish on the hot path, say).
    /// Its reply is dropped; a missing reply, or a refusal (is_refusal()),
    /// still ends the connection.
    void send(std::span<const std::string_view> argv);
    void send(std::initializer_list<std::string_view> argv);

    /// Runs `script` by EVALSHA, with its source by EVAL when Redis does not
    /// know it (NOSCRIPT).
    awaitable<Reply> eval(const Script& script, std::span<const std::string_view> keys,
                          std::span<const std::string_view> args);

    /// `handler` is called once if the connection ends other than by close()
    /// or the destructor: Redis went away, or a reply was late.
    void on_loss(LossHandler handler) { link_->on_loss(std::move(handler)); }

    void close() { link_->close(); }

    /// How many writes left so far: one per batch of commands issued within
    /// one handler (more when commands come while a write is under way).
    std::uint64_t writes() const noexcept { return link_->flushes(); }

private:
    explicit Connection(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
    std::shared_ptr<detail::Link> link_;
};

}  // namespace redis
