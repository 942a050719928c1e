/*
 * Keeps the peers of a single node in memory. An id is first claimed by a connection, then
 * registered by that same connection, which turns the claim into a peer record. A registered, idle
 * peer can either pair with another peer into a session, recorded both ways in sessions_, or join
 * a room, and either one sets its status. end_session removes both session entries and the
 * partner's record in one step, and unregister expects the session to be gone before it runs.
 */
#include "signalling/registry.hpp"

#include "signalling/protocol.hpp"

#include <cassert>
#include <stdexcept>

namespace signalling {

// An id is refused while it is either registered or claimed, so at most one connection holds it at
// any time.
bool Registry::claim(std::string_view uid, const ws::ConnectionPtr& ws) {
    if (peers_.contains(uid) || claims_.contains(uid)) return false;
    claims_.emplace(std::string(uid), ws);
    return true;
}

// A release from any connection other than the claimant leaves the claim in place, so a stale
// connection cannot drop a newer claim on the same id.
void Registry::release_claim(std::string_view uid, const ws::ConnectionPtr& ws) {
    const auto it = claims_.find(uid);
    if (it != claims_.end() && it->second == ws) claims_.erase(it);
}

// Extracting the node moves the claim's key string into peers_. The assert holds because claim
// refuses ids that are already registered.
bool Registry::register_peer(std::string_view uid, const ws::ConnectionPtr& ws) {
    const auto it = claims_.find(uid);
    if (it == claims_.end() || it->second != ws) return false;
    assert(!peers_.contains(uid));
    auto node = claims_.extract(it);
    peers_.emplace(std::move(node.key()), PeerRecord{ws, ws->remote_address(), std::nullopt});
    return true;
}

const PeerRecord* Registry::find(std::string_view uid) const {
    const auto it = peers_.find(uid);
    return it == peers_.end() ? nullptr : &it->second;
}

// A record is returned only to the connection that owns it, so an old connection asking about a
// re-registered id gets null.
const PeerRecord* Registry::find_own(std::string_view uid, const ws::ConnectionPtr& ws) const {
    const PeerRecord* record = find(uid);
    return record && record->ws == ws ? record : nullptr;
}

PeerRecord* Registry::own_record(std::string_view uid, const ws::ConnectionPtr& ws) {
    const auto it = peers_.find(uid);
    return it != peers_.end() && it->second.ws == ws ? &it->second : nullptr;
}

const std::string* Registry::partner_of(std::string_view uid) const {
    const auto it = sessions_.find(uid);
    return it == sessions_.end() ? nullptr : &it->second;
}

// The caller being registered and idle is a precondition that throws when broken. A callee that is
// missing gives not_found, and a callee with any status, whether session or room, gives busy.
SessionPairing Registry::pair_session(std::string_view caller, std::string_view callee) {
    const auto caller_it = peers_.find(caller);
    if (caller_it == peers_.end() || caller_it->second.status)
        throw std::logic_error("session requested by a peer that is not registered and idle");
    const auto callee_it = peers_.find(callee);
    if (callee_it == peers_.end()) return {SessionOutcome::not_found, nullptr};
    if (callee_it->second.status) return {SessionOutcome::busy, nullptr};
    // Test and pairing in one step: the callee cannot be paired twice, nor be
    // paired while it joins a room.
    caller_it->second.status.emplace(protocol::SESSION_STATUS);
    sessions_.insert_or_assign(caller_it->first, callee_it->first);
    callee_it->second.status.emplace(protocol::SESSION_STATUS);
    sessions_.insert_or_assign(callee_it->first, caller_it->first);
    return {SessionOutcome::paired, callee_it->second.ws};
}

// The room is created on its first join. For example, with members {a, b} and c joining, c gets
// back [a, b] and the room becomes {a, b, c}.
std::vector<Member> Registry::join_room(std::string_view uid, std::string_view room_id) {
    assert(protocol::is_valid_room_id(room_id));
    const auto peer_it = peers_.find(uid);
    if (peer_it == peers_.end() || peer_it->second.status)
        throw std::logic_error("room join requested by a peer that is not registered and idle");
    auto room_it = rooms_.find(room_id);
    if (room_it == rooms_.end()) room_it = rooms_.emplace(std::string(room_id), IdSet{}).first;
    IdSet& members = room_it->second;
    if (members.contains(uid))
        throw std::logic_error("How did we accept a ROOM command despite already being in a room?");

    // The list, the status and the join are one step: of two peers joining at
    // the same moment, the later one finds the earlier one in its list.
    std::vector<Member> before;
    before.reserve(members.size());
    for (const std::string& id : members) {
        const auto it = peers_.find(id);
        // An id with no peer record is left out of the list but stays in the set.
        if (it != peers_.end()) before.push_back({id, it->second.ws});
    }
    peer_it->second.status.emplace(room_id);
    members.insert(peer_it->first);
    return before;
}

std::vector<std::string_view> Registry::room_peers(std::string_view room_id, std::string_view except) const {
    std::vector<std::string_view> ids;
    const auto room_it = rooms_.find(room_id);
    if (room_it == rooms_.end()) return ids;
    ids.reserve(room_it->second.size());
    for (const std::string& id : room_it->second)
        if (id != except) ids.push_back(id);
    return ids;
}

bool Registry::is_member(std::string_view room_id, const Member& member) const {
    const auto room_it = rooms_.find(room_id);
    if (room_it == rooms_.end() || !room_it->second.contains(member.id)) return false;
    return find_own(member.id, member.ws) != nullptr;
}

std::optional<SessionTeardown> Registry::end_session(std::string_view uid, const ws::ConnectionPtr& ws) {
    // Only the owning connection can end its session; with no session entry the result is nullopt.
    if (!own_record(uid, ws)) return std::nullopt;
    const auto it = sessions_.find(uid);
    if (it == sessions_.end()) return std::nullopt;

    SessionTeardown torn{it->second, false, nullptr};
    sessions_.erase(it);
    // A peer paired with itself has a single entry, so there is nothing more to remove.
    if (torn.other_id == uid) return torn;
    // Both entries and the partner's record go in one step: no task ever sees
    // half a session, and the partner's own removal finds nothing to undo.
    torn.reverse_dropped = sessions_.erase(torn.other_id) == 1;
    const auto partner = peers_.find(torn.other_id);
    // The partner's record is removed, and its connection handed back for closing, only when the
    // reverse entry existed.
    if (torn.reverse_dropped && partner != peers_.end()) {
        torn.closed_partner = std::move(partner->second.ws);
        peers_.erase(partner);
    }
    return torn;
}

std::optional<std::vector<Member>> Registry::leave_room(std::string_view uid, const ws::ConnectionPtr& ws,
                                                        std::string_view room_id) {
    // The result is nullopt unless this connection owns uid and the room lists it. Otherwise it
    // holds the members who remain, for the caller to notify.
    if (!own_record(uid, ws)) return std::nullopt;
    const auto room_it = rooms_.find(room_id);
    if (room_it == rooms_.end()) return std::nullopt;
    IdSet& members = room_it->second;
    const auto self = members.find(uid);
    if (self == members.end()) return std::nullopt;
    members.erase(self);

    std::vector<Member> remaining;
    remaining.reserve(members.size());
    for (const std::string& id : members) {
        const auto it = peers_.find(id);
        if (it != peers_.end()) remaining.push_back({id, it->second.ws});
    }
    return remaining;
}

bool Registry::unregister(std::string_view uid, const ws::ConnectionPtr& ws) {
    const auto it = peers_.find(uid);
    // The assert requires end_session to have run first for a peer in a session.
    if (it == peers_.end() || it->second.ws != ws) return false;
    assert(!sessions_.contains(uid));
    peers_.erase(it);
    return true;
}

}  // namespace signalling
