#pragma once

// A connection to Redis in subscriber mode: it only subscribes, and hands
// each message of a channel to that channel's handler in the order Redis
// sent them. Redis relays everything one publishing connection sent in that
// connection's order. Pub/sub has no replay: after a loss, whatever was
// published meanwhile is gone, which is what on_loss() is for.

#include "redis/endpoint.hpp"
#include "redis/error.hpp"
#include "redis/link.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace redis {

class Subscriber {
public:
    /// Connects, and authenticates when the endpoint has a password. Throws
    /// Error(connect_failed), or Error(refused) as Connection::open() does.
    static awaitable<std::unique_ptr<Subscriber>> open(Endpoint endpoint, Options options = {});

    ~Subscriber();

    bool connected() const noexcept { return link_->connected(); }

    /// Subscribes to `channel` and returns once Redis confirmed it: whatever
    /// is published afterwards reaches `handler`. Throws Error (refused when
    /// the user may not subscribe to it).
    awaitable<void> subscribe(std::string channel, MessageHandler handler);

    /// `handler` is called once if the connection ends other than by close().
    void on_loss(LossHandler handler) { link_->on_loss(std::move(handler)); }

    void close() { link_->close(); }

private:
    explicit Subscriber(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
    std::shared_ptr<detail::Link> link_;
};

}  // namespace redis
