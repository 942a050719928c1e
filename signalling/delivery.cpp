#include "signalling/delivery.hpp"

#include <utility>

namespace signalling {

boost::asio::awaitable<void> deliver(ws::ConnectionPtr to, ws::Message message, MessageCounting counting) {
    const std::size_t bytes = message.data.size();
    try {
        if (to->try_send(message)) {
            counting.sent(bytes);
            co_return;
        }
        co_await to->send(std::move(message));
        counting.sent(bytes);
        counting.waited();
    } catch (const ws::ConnectionClosed&) {
        counting.dropped();
    }
}

boost::asio::awaitable<void> close_quietly(ws::ConnectionPtr connection) {
    try {
        co_await connection->close();
    } catch (const ws::ConnectionClosed&) {
    }
}

}  // namespace signalling
