#include "signalling/memory_directory.hpp"

#include "signalling/address_text.hpp"
#include "signalling/protocol.hpp"
#include "text/text_forms.hpp"

#include <stdexcept>

namespace signalling {

// Each step is a coroutine only to fit the interface: it never suspends, so
// awaiting it runs it to its end before the caller goes on, with no other
// task in between.

boost::asio::awaitable<bool> MemoryDirectory::claim(std::string_view uid, const ws::ConnectionPtr& ws) {
    co_return registry_.claim(uid, ws);
}

boost::asio::awaitable<void> MemoryDirectory::release_claim(std::string_view uid, const ws::ConnectionPtr& ws) {
    registry_.release_claim(uid, ws);
    co_return;
}

boost::asio::awaitable<bool> MemoryDirectory::register_peer(std::string_view uid, const ws::ConnectionPtr& ws) {
    co_return registry_.register_peer(uid, ws);
}

boost::asio::awaitable<SessionOpening> MemoryDirectory::pair_session(std::string_view caller,
                                                                     const ws::ConnectionPtr& ws,
                                                                     std::string_view callee) {
    const PeerRecord* self = registry_.find_own(caller, ws);
    if (!self || self->status) co_return SessionOpening{SessionOutcome::caller_moved, {}};
    const SessionPairing pairing = registry_.pair_session(caller, callee);
    if (pairing.outcome != SessionOutcome::paired) co_return SessionOpening{pairing.outcome, {}};
    co_return SessionOpening{SessionOutcome::paired, pairing.callee->remote_address()};
}

boost::asio::awaitable<std::optional<std::vector<Member>>> MemoryDirectory::join_room(std::string_view uid,
                                                                                      const ws::ConnectionPtr& ws,
                                                                                      std::string_view room_id) {
    const PeerRecord* self = registry_.find_own(uid, ws);
    if (!self || self->status) co_return std::nullopt;
    co_return registry_.join_room(uid, room_id);
}

boost::asio::awaitable<std::optional<std::vector<Member>>> MemoryDirectory::leave_room(std::string_view uid,
                                                                                       const ws::ConnectionPtr& ws,
                                                                                       std::string_view room_id) {
    co_return registry_.leave_room(uid, ws, room_id);
}

boost::asio::awaitable<std::optional<SessionTeardown>> MemoryDirectory::end_session(std::string_view uid,
                                                                                    const ws::ConnectionPtr& ws) {
    co_return registry_.end_session(uid, ws);
}

boost::asio::awaitable<bool> MemoryDirectory::unregister(std::string_view uid, const ws::ConnectionPtr& ws) {
    // A peer paired since its removal began keeps its record until that
    // session is torn down (only a directory whose steps suspend gets here).
    if (registry_.find_own(uid, ws) && registry_.partner_of(uid)) co_return false;
    co_return registry_.unregister(uid, ws);
}

boost::asio::awaitable<bool> MemoryDirectory::is_registered(std::string_view uid) {
    co_return registry_.find(uid) != nullptr;
}

std::optional<PeerRoute> MemoryDirectory::session_partner(std::string_view uid) const {
    const std::string* other_id = registry_.partner_of(uid);
    const PeerRecord* other = other_id ? registry_.find(*other_id) : nullptr;
    if (!other || other->status != protocol::SESSION_STATUS) return std::nullopt;
    return PeerRoute{*other_id, &other->ws, {}};
}

std::optional<PeerRoute> MemoryDirectory::room_member(std::string_view room_id, std::string_view id) const {
    // By the record's status, as the members' own loops see it: a member
    // that is leaving stays reachable until its record goes.
    const auto it = registry_.peers().find(id);
    if (it == registry_.peers().end() || it->second.status != room_id) return std::nullopt;
    return PeerRoute{it->first, &it->second.ws, {}};
}

std::vector<ws::ConnectionPtr> MemoryDirectory::connections_here() const {
    std::vector<ws::ConnectionPtr> connections;
    connections.reserve(registry_.peers().size());
    for (const auto& [id, record] : registry_.peers()) connections.push_back(record.ws);
    return connections;
}

NodeFigures MemoryDirectory::figures() const {
    NodeFigures figures;
    figures.peers = registry_.peers().size();
    // Both partners have an entry; a session with oneself has one.
    for (const auto& [id, partner] : registry_.sessions())
        if (id <= partner) ++figures.sessions;
    for (const auto& [room_id, members] : registry_.rooms()) {
        if (members.empty()) continue;  // rooms are never deleted, only emptied
        ++figures.rooms;
        figures.room_members += members.size();
    }
    return figures;
}

void MemoryDirectory::forward(std::string_view node, std::string_view id, ws::Message) {
    throw std::logic_error(
        text::format("no node {!r} to forward a message for {!r} to: this directory has one node", node, id));
}

}  // namespace signalling
