#include "signalling/delivery.hpp"

#include <utility>

namespace signalling {

boost::asio::awaitable<void> deliver(ws::ConnectionPtr to, ws::Message message) {
    try {
        co_await to->send(std::move(message));
    } catch (const ws::ConnectionClosed&) {
    }
}

namespace {

boost::asio::awaitable<void> nothing_to_wait() { co_return; }

}  // namespace

// Not coroutines: a send to a peer on this node costs only the send's frame.
boost::asio::awaitable<void> deliver(Directory& directory, const Member& to, ws::Message message) {
    if (to.ws) return deliver(to.ws, std::move(message));
    directory.forward(to.node, to.id, std::move(message));
    return nothing_to_wait();
}

boost::asio::awaitable<void> deliver(Directory& directory, const PeerRoute& to, ws::Message message) {
    if (to.ws) return deliver(*to.ws, std::move(message));
    directory.forward(to.node, to.id, std::move(message));
    return nothing_to_wait();
}

boost::asio::awaitable<void> close_quietly(ws::ConnectionPtr connection) {
    try {
        co_await connection->close();
    } catch (const ws::ConnectionClosed&) {
    }
}

}  // namespace signalling
