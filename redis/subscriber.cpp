/*
 * Opens a Link for a Subscriber and forwards subscriptions and closing to it; the destructor
 * closes the link, so destroying a Subscriber ends its connection.
 */
#include "redis/subscriber.hpp"

namespace redis {

awaitable<std::unique_ptr<Subscriber>> Subscriber::open(Endpoint endpoint, Options options) {
    auto link = co_await detail::Link::open(std::move(endpoint), options);
    co_return std::unique_ptr<Subscriber>(new Subscriber(std::move(link)));
}

Subscriber::~Subscriber() { link_->close(); }

awaitable<void> Subscriber::subscribe(std::string channel, MessageHandler handler) {
    co_await link_->subscribe(channel, std::move(handler));
}

}  // namespace redis
