#pragma once

// The state of a single node: registered peers, session pairs and room
// membership, the tables behind the in-memory directory. Every method is one atomic step: it does not
// suspend, so on the single event-loop thread no other task sees it half
// done. Callers test and write through one method, then await their sends.
//
// Every step that acts for a connection names that connection: a task only
// ever changes its own registration, its own session and its own membership,
// never those of a later connection that registered the same id.

#include "signalling/peer_types.hpp"
#include "websocket/websocket.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace signalling {

struct SessionPairing {
    SessionOutcome outcome;
    ws::ConnectionPtr callee;  // set when paired
};

class Registry {
public:
    /// Reserves `uid` for `ws` unless it is registered or reserved already.
    /// A reservation blocks the id but is not a registered peer.
    bool claim(std::string_view uid, const ws::ConnectionPtr& ws);

    /// Gives up a reservation that `ws` holds (its handshake failed).
    void release_claim(std::string_view uid, const ws::ConnectionPtr& ws);

    /// Turns the reservation of `ws` into a record (idle). False when `ws`
    /// holds no reservation for `uid`.
    bool register_peer(std::string_view uid, const ws::ConnectionPtr& ws);

    /// The record under `uid`, whichever connection holds it.
    const PeerRecord* find(std::string_view uid) const;

    /// The record under `uid` if `ws` holds it.
    const PeerRecord* find_own(std::string_view uid, const ws::ConnectionPtr& ws) const;

    /// The session partner of `uid`, or null.
    const std::string* partner_of(std::string_view uid) const;

    /// Tests the callee and pairs caller and callee in both directions.
    /// The caller must be registered and idle.
    SessionPairing pair_session(std::string_view caller, std::string_view callee);

    /// Creates the room if needed and adds `uid` (registered, idle) to it.
    /// Gives the members that were in the room before, in the set's order.
    std::vector<Member> join_room(std::string_view uid, std::string_view room_id);

    /// The ids of the room's members other than `uid`, in the set's order.
    /// The views are valid until the next change of the room.
    std::vector<std::string_view> room_peers(std::string_view room_id, std::string_view except) const;

    /// Whether the connection seen as `member` is still in the room.
    bool is_member(std::string_view room_id, const Member& member) const;

    /// Drops the session of `ws` (both entries) and deletes the partner's
    /// record, so the partner's own removal finds nothing left to do.
    std::optional<SessionTeardown> end_session(std::string_view uid, const ws::ConnectionPtr& ws);

    /// Takes `ws` out of the room; gives the remaining members, or nullopt
    /// when `ws` was not a member.
    std::optional<std::vector<Member>> leave_room(std::string_view uid, const ws::ConnectionPtr& ws,
                                                  std::string_view room_id);

    /// Deletes the record of `uid` if `ws` holds it.
    bool unregister(std::string_view uid, const ws::ConnectionPtr& ws);

    const IdMap<PeerRecord>& peers() const noexcept { return peers_; }
    const IdMap<std::string>& sessions() const noexcept { return sessions_; }
    const IdMap<IdSet>& rooms() const noexcept { return rooms_; }
    const IdMap<ws::ConnectionPtr>& claims() const noexcept { return claims_; }

private:
    PeerRecord* own_record(std::string_view uid, const ws::ConnectionPtr& ws);

    IdMap<PeerRecord> peers_;
    IdMap<std::string> sessions_;
    IdMap<IdSet> rooms_;               // entries are never deleted
    IdMap<ws::ConnectionPtr> claims_;  // ids between their test and "HELLO"
};

}  // namespace signalling
