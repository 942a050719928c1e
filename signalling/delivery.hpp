#pragma once

// Sends and closes on other peers' connections. A peer's task must never end
// because some other peer's connection has ended: that peer's own removal
// deals with it.

#include "signalling/directory.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace signalling {

/// A text message. Build a message argument of a coroutine through a function
/// like this one: g++ 12 corrupts an aggregate initialised in place as a
/// coroutine's by-value argument (its string keeps pointing into the caller).
inline ws::Message text_message(std::string text) { return ws::Message{std::move(text), false}; }

/// Sends `message` to another peer; dropped when that connection has ended.
boost::asio::awaitable<void> deliver(ws::ConnectionPtr to, ws::Message message);

/// Sends `message` to a peer wherever it is: on this node through its
/// connection (dropped when that has ended), else forwarded to its node.
/// Forwarding happens in the call, so await the result at once.
boost::asio::awaitable<void> deliver(Directory& directory, const Member& to, ws::Message message);
boost::asio::awaitable<void> deliver(Directory& directory, const PeerRoute& to, ws::Message message);

/// Closes a connection with the layer's default close; an ended one is fine.
boost::asio::awaitable<void> close_quietly(ws::ConnectionPtr connection);

}  // namespace signalling
