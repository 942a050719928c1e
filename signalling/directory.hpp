#pragma once

// The directory of peers: which id is held by which connection on which
// node, who is in a session with whom, who is in which room. Handshake,
// dispatch and removal change it only through its steps.
//
// A step is one atomic change of the whole directory, awaited: the in-memory
// directory of a single process completes every step at once, a shared one
// (several nodes over one store) suspends until the store has answered. So
// callers assume nothing about the other tasks around a step: between the
// test in a caller and the step, and between the step and its sends, other
// peers may have changed anything, and every step re-tests what it relies on
// and names the connection it acts for. A task only ever changes its own
// registration, its own session and its own membership.
//
// A step that lets other peers reach the caller (a pairing, a join) answers
// before anything they send because of it is delivered here: a shared
// directory completes such steps from the same ordered stream that brings
// forwarded messages and notices, so "SESSION_OK" and "ROOM_OK" are queued
// first, as on a single node.
//
// Reads never suspend: they give this node's view, kept up to date by the
// steps and (for a shared directory) by the events other nodes publish.
// Relaying a session or room message uses only reads and sends, never a
// step, so the per-message path costs what it costs on a single node.
//
// Peers are addressed by node and id. A peer on this node is reached through
// its connection, which the reads give directly; a peer on another node is
// reached by forwarding to its node, which delivers to the peer if it is
// still there. The node part is the directory's own: callers only pass it
// back, so a shared directory may put in it what it needs to reach exactly
// the registration it saw (node, incarnation, registration number) and not
// a later one under the same id.
//
// Arguments passed by reference or view to a step must stay valid until the
// step is done: await each step where it is called.
//
// What a read gives stays valid until the end of the current turn of the
// loop, whatever happens in it: a cluster node that fences itself in the
// middle of a turn (a forward finds its lease run out) drops what it knew,
// but frees it only once the turn is over. A caller that keeps a route for
// several messages of one turn compares fences() before each use: a route
// read before a fence leads to a peer this node no longer serves.

#include "signalling/peer_types.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace signalling {

/// Raised by a claim when the directory takes no registrations for now (a
/// cluster node that has lost its store): the peer is told to try again later.
class DirectoryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where a message for a peer goes, as a read sees it now: views into the
/// directory, valid until the next step or suspension.
struct PeerRoute {
    std::string_view id;
    const ws::ConnectionPtr* ws = nullptr;  // set when the peer is on this node
    std::string_view node;                  // empty: this node
};

/// What a SESSION command got.
struct SessionOpening {
    SessionOutcome outcome;
    ws::RemoteAddress callee_raddr;  // set when paired
};

/// What this node holds, as its operator counts it: a peer of another node
/// is that node's to count.
struct NodeFigures {
    std::size_t peers = 0;         // peers registered on this node
    std::size_t sessions = 0;      // sessions with at least one partner here
    std::size_t rooms = 0;         // rooms with at least one member here
    std::size_t room_members = 0;  // memberships of the peers here
};

class Directory {
public:
    virtual ~Directory() = default;

    // --- Steps: atomic, awaited; may suspend ------------------------------

    /// Reserves `uid` for `ws` unless it is registered or reserved already,
    /// anywhere. A reservation blocks the id but is not a registered peer.
    virtual boost::asio::awaitable<bool> claim(std::string_view uid, const ws::ConnectionPtr& ws) = 0;

    /// Gives up a reservation that `ws` holds (its handshake failed).
    virtual boost::asio::awaitable<void> release_claim(std::string_view uid, const ws::ConnectionPtr& ws) = 0;

    /// Turns the reservation of `ws` into a registered, idle peer. False when
    /// `ws` no longer holds a reservation for `uid`.
    virtual boost::asio::awaitable<bool> register_peer(std::string_view uid, const ws::ConnectionPtr& ws) = 0;

    /// Pairs `caller` (held by `ws`, idle) and `callee` (registered, idle)
    /// in both directions, or tells why not.
    virtual boost::asio::awaitable<SessionOpening> pair_session(std::string_view caller, const ws::ConnectionPtr& ws,
                                                                std::string_view callee) = 0;

    /// Adds `uid` (held by `ws`, idle) to the room, creating it if needed,
    /// and gives the members that were in it before, in the set's order.
    /// Nullopt when `uid` is no longer idle or no longer held by `ws`.
    virtual boost::asio::awaitable<std::optional<std::vector<Member>>> join_room(std::string_view uid,
                                                                                 const ws::ConnectionPtr& ws,
                                                                                 std::string_view room_id) = 0;

    /// Takes `uid` (held by `ws`) out of the room and gives the remaining
    /// members; nullopt when it was not a member.
    virtual boost::asio::awaitable<std::optional<std::vector<Member>>> leave_room(std::string_view uid,
                                                                                  const ws::ConnectionPtr& ws,
                                                                                  std::string_view room_id) = 0;

    /// Drops the session of `uid` (held by `ws`) in both directions and
    /// deletes the partner's registration, so that the partner's own removal
    /// finds nothing left to do.
    virtual boost::asio::awaitable<std::optional<SessionTeardown>> end_session(std::string_view uid,
                                                                               const ws::ConnectionPtr& ws) = 0;

    /// Deletes the registration of `uid` if `ws` holds it.
    virtual boost::asio::awaitable<bool> unregister(std::string_view uid, const ws::ConnectionPtr& ws) = 0;

    /// Whether `uid` is registered anywhere (the answer of a refused
    /// directed message tells "not found" from "not in room" by it).
    virtual boost::asio::awaitable<bool> is_registered(std::string_view uid) = 0;

    // --- Reads of this node's view: never suspend -------------------------

    /// The registration of `uid` if `ws` (on this node) holds it.
    virtual const PeerRecord* find_own(std::string_view uid, const ws::ConnectionPtr& ws) const = 0;

    /// The session partner of `uid` if that partner is in a session.
    virtual std::optional<PeerRoute> session_partner(std::string_view uid) const = 0;

    /// `id` if it is a member of the room.
    virtual std::optional<PeerRoute> room_member(std::string_view room_id, std::string_view id) const = 0;

    /// The ids of the room's members other than `except`, in the set's order.
    /// The views are valid until the next change of the room.
    virtual std::vector<std::string_view> room_peers(std::string_view room_id, std::string_view except) const = 0;

    /// Whether the peer seen as `member` is still in the room.
    virtual bool is_member(std::string_view room_id, const Member& member) const = 0;

    /// The connection on this node that holds `uid`, registered or in its
    /// handshake; none when no connection here does (an id held on another
    /// node cannot be taken over from here).
    virtual ws::ConnectionPtr holder_here(std::string_view /*uid*/) const { return nullptr; }

    /// How many peers are registered on this node.
    virtual std::size_t peers_here() const = 0;

    /// The connections of the peers registered on this node.
    virtual std::vector<ws::ConnectionPtr> connections_here() const = 0;

    /// This node's figures, counted on demand (a scrape), never kept up per
    /// message.
    virtual NodeFigures figures() const = 0;

    // --- The node itself --------------------------------------------------

    /// Takes this node out of what it shares with other nodes, once its own
    /// peers have been removed (the end of a drain), so that nobody waits
    /// for it to be found dead. Nothing to do for a single node.
    virtual boost::asio::awaitable<void> leave() { co_return; }

    /// How many times this node has dropped everything it knew (a cluster
    /// node that lost its lease or its inbox); never for a single node. Not
    /// virtual: a peer's loop reads it for every message it relays.
    std::uint64_t fences() const noexcept { return fences_; }

    // --- Peers on other nodes ---------------------------------------------

    /// Hands `message` for peer `id` to `node`, behind everything this node
    /// forwarded to it before; that node drops it if the peer has gone.
    /// Never waits.
    virtual void forward(std::string_view node, std::string_view id, ws::Message message) = 0;

protected:
    std::uint64_t fences_ = 0;
};

}  // namespace signalling
