/*
 * Sends a message to a peer on this node by trying an immediate send before a waiting one, or
 * forwards it to the peer's node through the directory. Each outcome is counted, and a connection
 * that has closed only counts as dropped.
 */
#include "signalling/delivery.hpp"

#include <utility>

namespace signalling {

boost::asio::awaitable<void> deliver(ws::ConnectionPtr to, ws::Message message, MessageCounting counting) {
    const std::size_t bytes = message.data.size();
    try {
        // A send taken at once completes without suspending; only a refused one awaits send() and
        // is also counted as waited.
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

namespace {

// Lets the forwarding branches return an awaitable like the local branch, though the forward has
// already happened in the call.
boost::asio::awaitable<void> nothing_to_wait() { co_return; }

}  // namespace

// Not coroutines: a send to a peer on this node costs only the send's frame.
boost::asio::awaitable<void> deliver(Directory& directory, const Member& to, ws::Message message,
                                     MessageCounting counting) {
    if (to.ws) return deliver(to.ws, std::move(message), counting);
    counting.sent(message.data.size());
    directory.forward(to.node, to.id, std::move(message));
    return nothing_to_wait();
}

boost::asio::awaitable<void> deliver(Directory& directory, const PeerRoute& to, ws::Message message,
                                     MessageCounting counting) {
    // Dereferencing copies the handle out of the directory into the by-value parameter, so the
    // send keeps the connection even if the record goes.
    if (to.ws) return deliver(*to.ws, std::move(message), counting);
    counting.sent(message.data.size());
    directory.forward(to.node, to.id, std::move(message));
    return nothing_to_wait();
}

boost::asio::awaitable<void> close_quietly(ws::ConnectionPtr connection) {
    try {
        // Only ConnectionClosed is swallowed; any other exception still reaches the awaiting
        // caller.
        co_await connection->close();
    } catch (const ws::ConnectionClosed&) {}
}

}  // namespace signalling
