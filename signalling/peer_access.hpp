#pragma once

// What a peer may do beyond the protocol, when the server is run with access
// rules or limits: the id and rooms its token grants, and its message rate.
// Connections are tracked here only while some rule is on, so that without
// one a peer costs nothing more and nothing is looked up.

#include "signalling/message_rate.hpp"
#include "text/refusal_log.hpp"
#include "websocket/websocket.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace signalling {

/// What a verified token grants a connection.
struct PeerGrant {
    std::string subject;                            // the only id it may register
    std::optional<std::vector<std::string>> rooms;  // nullopt: any room

    bool may_join(std::string_view room) const {
        return !rooms || std::find(rooms->begin(), rooms->end(), room) != rooms->end();
    }
};

class PeerAccess {
public:
    /// The state of one tracked connection.
    struct Tracked {
        std::shared_ptr<const PeerGrant> grant;  // none: no token
        TokenBucket bucket;
    };

    MessageRate message_rate;  // unlimited unless --max-message-rate
    /// Where a peer closed for its rate is told of ("refused <address>:
    /// message rate exceeded", rate-limited like every refusal); none: not told.
    text::RefusalLog* refusals = nullptr;
    std::size_t max_room_size = 0;  // 0: unlimited

    /// Whether connections have state here: a rate, or grants to keep.
    bool tracks_connections() const { return tracking_; }
    void track_connections() { tracking_ = true; }

    /// From the connection's start until its end (leave()).
    void enter(const ws::Connection* connection, std::shared_ptr<const PeerGrant> grant) {
        connections_[connection] = Tracked{std::move(grant), {}};
    }
    void leave(const ws::Connection* connection) { connections_.erase(connection); }

    /// O(1), no allocation: used for every message while a rate is set.
    Tracked* find(const ws::Connection* connection) {
        const auto it = connections_.find(connection);
        return it == connections_.end() ? nullptr : &it->second;
    }
    const PeerGrant* grant_of(const ws::Connection* connection) {
        const Tracked* tracked = find(connection);
        return tracked ? tracked->grant.get() : nullptr;
    }

private:
    bool tracking_ = false;
    std::unordered_map<const ws::Connection*, Tracked> connections_;
};

}  // namespace signalling
