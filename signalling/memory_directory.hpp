/*
 * Adapts a Registry to the Directory interface: the awaitable steps each wrap registry calls, some
 * first checking through find_own that the id's record belongs to the given connection, and the
 * const queries read the registry's tables directly. The handshake claims an id, then registers
 * it, and uses holder_here to find a connection to replace.
 */
#pragma once

// The directory of a single process: the registry's tables, with every step
// done at once (no step suspends). Every peer is on this node.

#include "signalling/directory.hpp"
#include "signalling/registry.hpp"

namespace signalling {

class MemoryDirectory final : public Directory {
public:
    // Keeps only a reference, so the Registry must outlive this directory, and every step changes
    // that shared table in place.
    explicit MemoryDirectory(Registry& registry) noexcept : registry_(registry) {}

    boost::asio::awaitable<bool> claim(std::string_view uid, const ws::ConnectionPtr& ws) override;
    boost::asio::awaitable<void> release_claim(std::string_view uid, const ws::ConnectionPtr& ws) override;
    boost::asio::awaitable<bool> register_peer(std::string_view uid, const ws::ConnectionPtr& ws) override;
    boost::asio::awaitable<SessionOpening> pair_session(std::string_view caller, const ws::ConnectionPtr& ws,
                                                        std::string_view callee) override;
    boost::asio::awaitable<std::optional<std::vector<Member>>> join_room(std::string_view uid,
                                                                         const ws::ConnectionPtr& ws,
                                                                         std::string_view room_id) override;
    boost::asio::awaitable<std::optional<std::vector<Member>>> leave_room(std::string_view uid,
                                                                          const ws::ConnectionPtr& ws,
                                                                          std::string_view room_id) override;
    boost::asio::awaitable<std::optional<SessionTeardown>> end_session(std::string_view uid,
                                                                       const ws::ConnectionPtr& ws) override;
    boost::asio::awaitable<bool> unregister(std::string_view uid, const ws::ConnectionPtr& ws) override;
    boost::asio::awaitable<bool> is_registered(std::string_view uid) override;

    const PeerRecord* find_own(std::string_view uid, const ws::ConnectionPtr& ws) const override {
        return registry_.find_own(uid, ws);
    }
    std::optional<PeerRoute> session_partner(std::string_view uid) const override;
    std::optional<PeerRoute> room_member(std::string_view room_id, std::string_view id) const override;
    std::vector<std::string_view> room_peers(std::string_view room_id, std::string_view except) const override {
        return registry_.room_peers(room_id, except);
    }
    bool is_member(std::string_view room_id, const Member& member) const override {
        return registry_.is_member(room_id, member);
    }
    // A registered record is checked before a pending claim, so a reclaim round finds the id's
    // connection at either stage; null when the id is neither registered nor claimed.
    ws::ConnectionPtr holder_here(std::string_view uid) const override {
        if (const PeerRecord* record = registry_.find(uid)) return record->ws;
        const auto claim = registry_.claims().find(uid);
        return claim == registry_.claims().end() ? nullptr : claim->second;
    }

    // Counts registered records only; an id still at the claim stage is not included.
    std::size_t peers_here() const override { return registry_.peers().size(); }
    std::vector<ws::ConnectionPtr> connections_here() const override;
    NodeFigures figures() const override;

    // Always throws std::logic_error: with one node every route is local, so nothing should ask to
    // forward.
    void forward(std::string_view node, std::string_view id, ws::Message message) override;

private:
    Registry& registry_;
};

}  // namespace signalling
