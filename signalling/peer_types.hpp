#pragma once

// The records the directory of peers speaks in, shared by its interface and
// its implementations.

#include "websocket/websocket.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace signalling {

/// Hash for string keys that also takes string_view, so look-ups by a field
/// cut from a message allocate nothing.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class T>
using IdMap = std::unordered_map<std::string, T, IdHash, std::equal_to<>>;
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

/// A peer registered on this node.
struct PeerRecord {
    ws::ConnectionPtr ws;
    const ws::RemoteAddress& raddr;  // the connection's own, which `ws` keeps
    /// Absent: idle. "session": in a session. Anything else: the room id.
    std::optional<std::string> status;
};

/// A peer as seen at one moment, addressed by node and id. On this node it
/// carries the connection, so a send needs no look-up; a later walk step
/// checks that this very peer is still a member before sending to it.
struct Member {
    std::string id;
    ws::ConnectionPtr ws;   // set when the peer is on this node
    std::string node = {};  // empty: this node
};

/// `caller_moved` comes only from a directory whose steps suspend: while the
/// step was in flight the caller was itself paired, or lost its record.
enum class SessionOutcome { paired, not_found, busy, caller_moved };

/// What ending a session removed, for the removal's lines and close.
struct SessionTeardown {
    std::string other_id;
    bool reverse_dropped = false;      // false for a session with oneself
    ws::ConnectionPtr closed_partner;  // the partner whose record was deleted
};

}  // namespace signalling
