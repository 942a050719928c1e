#pragma once

// How a cluster node addresses a peer on another node, and the text in which
// it forwards messages there. Pure functions: the directory publishes and
// reads what these write and parse.
//
// A route is "<owner> S <sender>" (a session: delivered while the peer is the
// sender's partner) or "<owner> R <room>" (delivered while the peer is in the
// room). A forwarded message is "MS <id> <sender> <t|b> <data>" or
// "MR <id> <room> <t|b> <data>"; the messages of one flush for one node go as
// one batch, "MB" followed by "<size>:<message>" for each. Batching spares
// Redis, and both nodes' reply parsing, a publish per message under load.

#include "websocket/websocket.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace signalling::forwarding {

/// The route to a peer of node `owner` ("<incarnation>@<node>"): `kind` 'S'
/// with the sender's id, or 'R' with the room.
std::string route(std::string_view owner, char kind, std::string_view check);

/// The owner a route leads to; throws std::logic_error on a text that is no route.
std::string_view owner_of(std::string_view route);

/// Starts a batch when `batch` is empty, then appends `message` for peer `id`
/// of `route` to it.
void append(std::string& batch, std::string_view route, std::string_view id, const ws::Message& message);

/// Whether an inbox payload is a batch of forwarded messages.
bool is_batch(std::string_view payload);

/// One forwarded message, as views into the payload it was read from.
struct Forwarded {
    char kind;               // 'S' or 'R'
    std::string_view id;     // the peer it is for
    std::string_view check;  // the sender (S) or the room (R) it must still match
    ws::Message message;
};

/// The messages of a batch, in order; throws std::runtime_error on a
/// malformed one.
std::vector<Forwarded> split_batch(std::string_view payload);

}  // namespace signalling::forwarding
