#include "signalling/delivery.hpp"

#include <utility>

namespace signalling {

boost::asio::awaitable<void> deliver(ws::ConnectionPtr to, ws::Message message) {
    try {
        co_await to->send(std::move(message));
    } catch (const ws::ConnectionClosed&) {
    }
}

boost::asio::awaitable<void> close_quietly(ws::ConnectionPtr connection) {
    try {
        co_await connection->close();
    } catch (const ws::ConnectionClosed&) {
    }
}

}  // namespace signalling
