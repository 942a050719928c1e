/*
 * Keeps the peer directory of one cluster node in Redis, with local replicas of the node's own
 * peers, pending claims and the rooms they are in. Steps that change shared state run Lua scripts
 * under the node's owner (its incarnation); the ones whose answer must line up with other nodes'
 * events are marked steps, which wait until their own mark comes back through the inbox so every
 * event published before it has been applied first. Each step captures epoch_ before it suspends
 * and treats a changed epoch as a fence during the step. Messages for peers on other nodes are
 * batched per owner in outbox_ and published on flush, and any script first flushes them so peers'
 * messages keep their order relative to what the script publishes.
 */
#include "signalling/redis_directory.hpp"

#include "redis/scripts.hpp"
#include "signalling/address_text.hpp"
#include "signalling/cluster_forwarding.hpp"
#include "signalling/protocol.hpp"
#include "text/text_forms.hpp"
#include "websocket/burst_flush.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace signalling {

namespace {

// A script that publishes a mark into the caller's inbox as its very last
// act, so the caller sees it behind everything the script itself published
// and ahead of anything another node publishes in answer to those. The two
// extra arguments (channel, mark) come after the script's own.
redis::Script marked(std::string name, std::string_view body) {
    // The body runs inside a local function so its own return value becomes result, and the
    // PUBLISH comes after it; for a marked step the last two ARGV are the caller's inbox channel
    // and a text such as "MARK 7".
    std::string source = "local function step()\n";
    source += body;
    source += "\nend\nlocal result = step()\nredis.call('PUBLISH', ARGV[#ARGV - 1], ARGV[#ARGV])\nreturn result\n";
    return redis::Script(std::move(name), std::move(source));
}

const redis::Script claim_script("claim", std::string(redis::scripts::claim));
const redis::Script release_script("release", std::string(redis::scripts::release));
// The key is passed as ARGV[1] because every script here is evaluated with an empty key list.
const redis::Script exists_script("exists", "return redis.call('EXISTS', ARGV[1])");
const redis::Script leave_room_script("leave_room", std::string(redis::scripts::leave_room));

// The view points into the reply, so it stays valid only while that reply lives.
std::string_view text_of(const redis::Reply& reply) { return reply.text; }

}  // namespace

// Both marked scripts are built once here, so each step reuses the same script source.
RedisDirectory::RedisDirectory(boost::asio::any_io_executor executor, Settings settings)
    : executor_(executor),
      settings_(std::move(settings)),
      open_session_marked_(marked("open_session", redis::scripts::open_session)),
      join_room_marked_(marked("join_room", redis::scripts::join_room)),
      wake_(executor) {}

RedisDirectory::~RedisDirectory() = default;

// lease_until_ is counted from when the join or renewal was sent, so this local deadline passes no
// later than the lease in Redis. A check past it fences the node, so even this read can close
// every peer.
bool RedisDirectory::lease_holds() {
    if (!serving_) return false;
    if (std::chrono::steady_clock::now() < lease_until_) return true;
    fence("the lease ran out before it was renewed");
    return false;
}

void RedisDirectory::require_serving() {
    if (!lease_holds() || !commands_)
        throw DirectoryUnavailable(text::format("cluster node {!r} is not serving", settings_.node));
}

// Registers the step under a fresh mark so that a fence can cancel its wait, then waits after the
// reply until step.marked is set or the wait is cancelled.
boost::asio::awaitable<redis::Reply> RedisDirectory::marked_step(const redis::Script& step_script,
                                                                 std::vector<std::string> args) {
    require_serving();
    // Compared after each suspension: a fence increments epoch_, so a different value means this
    // step's incarnation is gone.
    const std::uint64_t epoch = epoch_;
    const std::uint64_t mark = ++next_mark_;
    Step step(executor_);
    steps_[mark] = &step;
    // The steps_ entry points at a local Step, so it must be erased on every exit, including a
    // throw, before that Step goes out of scope.
    struct Forget {
        RedisDirectory& self;
        std::uint64_t mark;
        ~Forget() { self.steps_.erase(mark); }
    } forget{*this, mark};

    // Appended last to match marked(), which reads the channel at ARGV[#ARGV - 1] and the mark at
    // ARGV[#ARGV].
    args.push_back(inbox(owner_));
    args.push_back("MARK " + std::to_string(mark));
    // The views point into args, a coroutine parameter kept in the frame, so they stay valid
    // across the co_await.
    const std::vector<std::string_view> argv(args.begin(), args.end());
    flush_forwards();  // what the peers sent before the step goes ahead of what it publishes
    redis::Reply reply = co_await commands_->eval(step_script, {}, argv);
    // Only a refusal seen in the same epoch fences, so a late reply cannot fence a later
    // incarnation.
    if (reply.is_error() && redis::is_refusal(reply.text)) {
        if (epoch == epoch_) refused("script " + step_script.name(), reply.text);
        throw DirectoryUnavailable(text::format("cluster node {!r} was refused a step", settings_.node));
    }
    if (reply.is_error())
        throw std::runtime_error(text::format("cluster step {} failed: {}", step_script.name(), reply.text));
    // The mark may already have arrived while eval was in flight; otherwise the timer never
    // expires and only a cancel ends the wait. as_tuple keeps that cancel from throwing.
    if (!step.marked && epoch == epoch_) {
        step.wake.expires_at(boost::asio::steady_timer::time_point::max());
        co_await step.wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (epoch != epoch_)
        throw DirectoryUnavailable(text::format("cluster node {!r} fenced during a step", settings_.node));
    // The inbox waits from the mark on until the caller has applied the
    // answer and queued its reply (both before the next suspension).
    boost::asio::post(executor_, [this, epoch] {
        // Posted, so it runs after the caller has resumed and finished its synchronous part; a
        // fence in between stops the drain of the old incarnation's held inbox.
        if (epoch == epoch_) drain_held();
    });
    co_return reply;
}

// Needs no lease and no commands_, which is why join() can use it on a connection it has not
// installed yet.
boost::asio::awaitable<redis::Reply> RedisDirectory::run_script(redis::Connection& connection,
                                                                const redis::Script& script,
                                                                std::vector<std::string> args) {
    const std::vector<std::string_view> argv(args.begin(), args.end());
    co_return co_await connection.eval(script, {}, argv);
}

boost::asio::awaitable<redis::Reply> RedisDirectory::run_script(const redis::Script& script,
                                                                std::vector<std::string> args) {
    require_serving();
    const std::uint64_t epoch = epoch_;
    flush_forwards();  // what the peers sent before the script goes ahead of what it publishes
    // Forwards are flushed first, so anything peers sent before this script reaches Redis ahead of
    // what the script publishes.
    redis::Reply reply = co_await run_script(*commands_, script, std::move(args));
    // The caller sees the error reply as before, and the fence besides.
    if (reply.is_error() && redis::is_refusal(reply.text) && epoch == epoch_)
        refused("script " + script.name(), reply.text);
    co_return reply;
}

// --- Steps -------------------------------------------------------------------

boost::asio::awaitable<bool> RedisDirectory::claim(std::string_view uid_view, const ws::ConnectionPtr& ws) {
    require_serving();
    const std::string uid(uid_view);
    const std::uint64_t epoch = epoch_;
    redis::Reply reply;
    // Only redis::Error becomes DirectoryUnavailable; other exceptions reach the caller unchanged.
    try {
        reply = co_await run_script(claim_script, words(settings_.prefix, owner_, uid));
    } catch (const redis::Error& e) {
        throw DirectoryUnavailable(e.what());
    }
    if (epoch != epoch_) throw DirectoryUnavailable("cluster node fenced during a claim");
    if (reply.is_error()) throw std::runtime_error(text::format("cluster claim of {!r} failed: {}", uid, reply.text));
    // The script's integer answer: below zero means the lease is gone, zero means the id is held
    // elsewhere, and anything above records the claim. A repeated claim of the same uid here
    // replaces the connection that held it.
    if (reply.integer < 0) {
        fence("the lease was lost (a claim was refused)");
        throw DirectoryUnavailable("cluster node lost its lease");
    }
    if (reply.integer == 0) co_return false;
    claims_.insert_or_assign(uid, ws);
    co_return true;
}

boost::asio::awaitable<void> RedisDirectory::release_claim(std::string_view uid_view, const ws::ConnectionPtr& ws) {
    const std::string uid(uid_view);
    const auto it = claims_.find(uid);
    // Only the connection that holds the claim releases it, so a newer claim of the same uid
    // survives an older one's cleanup.
    if (it == claims_.end() || it->second != ws) co_return;
    claims_.erase(it);
    // With commands_ set, the release goes through run_script, which throws DirectoryUnavailable
    // when the lease no longer holds.
    if (!commands_) co_return;
    co_await run_script(release_script, words(settings_.prefix, owner_, uid));
}

boost::asio::awaitable<bool> RedisDirectory::register_peer(std::string_view uid, const ws::ConnectionPtr& ws) {
    // The claim made the record in Redis already (idle, this owner's).
    const auto it = claims_.find(uid);
    // Fails when the claim was released, replaced by another connection or dropped by a fence, so
    // only the connection that won the claim registers.
    if (it == claims_.end() || it->second != ws) co_return false;
    claims_.erase(it);
    peers_.emplace(std::string(uid), LocalPeer(ws));
    co_return true;
}

boost::asio::awaitable<SessionOpening> RedisDirectory::pair_session(std::string_view caller_view,
                                                                    const ws::ConnectionPtr& ws,
                                                                    std::string_view callee_view) {
    const std::string caller(caller_view);
    const std::string callee(callee_view);
    const LocalPeer* before = own(caller, ws);
    if (!before || before->record.status) co_return SessionOpening{SessionOutcome::caller_moved, {}};

    const redis::Reply reply =
        co_await marked_step(open_session_marked_, words(settings_.prefix, owner_, caller, callee));
    // A reply with no elements gives an empty outcome, which ends as caller_moved below.
    const std::string_view outcome = reply.elements.empty() ? std::string_view() : text_of(reply.elements[0]);
    if (outcome == "not_found") co_return SessionOpening{SessionOutcome::not_found, {}};
    if (outcome == "busy") co_return SessionOpening{SessionOutcome::busy, {}};
    if (outcome == "fenced") {
        fence("the lease was lost (a pairing was refused)");
        throw DirectoryUnavailable("cluster node lost its lease");
    }
    LocalPeer* self = own(caller, ws);
    if (outcome != "ok" || !self || self->record.status) co_return SessionOpening{SessionOutcome::caller_moved, {}};

    // The second element names the callee's owner; when it equals owner_ the partner is on this
    // node and sends need no forwarding.
    const std::string& callee_owner = reply.elements.at(1).text;
    self->record.status = std::string(protocol::SESSION_STATUS);
    self->partner = callee;
    self->partner_here = callee_owner == owner_;
    self->partner_route = forwarding::route(callee_owner, 'S', caller);
    // For a partner on another node the address stays default-constructed.
    ws::RemoteAddress callee_raddr;
    if (self->partner_here) {
        // Its SESSION event came through the inbox ahead of the mark.
        if (const auto it = peers_.find(callee); it != peers_.end()) callee_raddr = it->second.record.raddr;
    }
    co_return SessionOpening{SessionOutcome::paired, std::move(callee_raddr)};
}

boost::asio::awaitable<std::optional<std::vector<Member>>> RedisDirectory::join_room(std::string_view uid_view,
                                                                                     const ws::ConnectionPtr& ws,
                                                                                     std::string_view room_view) {
    const std::string uid(uid_view);
    const std::string room_id(room_view);
    const LocalPeer* before = own(uid, ws);
    if (!before || before->record.status) co_return std::nullopt;

    const redis::Reply reply = co_await marked_step(join_room_marked_, words(settings_.prefix, owner_, uid, room_id));
    const std::string_view outcome = reply.elements.empty() ? std::string_view() : text_of(reply.elements[0]);
    if (outcome == "fenced") {
        fence("the lease was lost (a join was refused)");
        throw DirectoryUnavailable("cluster node lost its lease");
    }
    LocalPeer* self = own(uid, ws);
    if (outcome != "ok" || !self || self->record.status) co_return std::nullopt;

    // The replica starts afresh from the script's list: every event of an
    // earlier change came through the inbox before the mark, every later one
    // comes after it.
    Room& room = rooms_[room_id];
    // The reply reads seq first, then pairs of (id, owner). For example, 6 elements give the
    // members at indices 2/3 and 4/5, and an unpaired trailing element is ignored.
    room.seq = reply.elements.at(1).integer;
    room.members.clear();
    std::vector<Member> others;
    for (std::size_t i = 2; i + 1 < reply.elements.size(); i += 2) {
        const std::string& id = reply.elements[i].text;
        const std::string& owner = reply.elements[i + 1].text;
        room.members.push_back(RoomMember{id, owner, forwarding::route(owner, 'R', room_id)});
        others.push_back(member_of(room.members.back()));
    }
    // The joining peer is added to the replica last and is left out of the list returned to it.
    room.members.push_back(RoomMember{uid, owner_, forwarding::route(owner_, 'R', room_id)});
    self->record.status = room_id;
    co_return others;
}

boost::asio::awaitable<std::optional<std::vector<Member>>> RedisDirectory::leave_room(std::string_view uid_view,
                                                                                      const ws::ConnectionPtr& ws,
                                                                                      std::string_view room_view) {
    const std::string uid(uid_view);
    const std::string room_id(room_view);
    LocalPeer* self = own(uid, ws);
    // Returns nullopt unless this connection's record is in exactly this room.
    if (!self || self->record.status != room_id) co_return std::nullopt;
    // Out of the replica first, so no walk of this node sees it as a member.
    self->record.status.reset();
    std::vector<Member> remaining;
    if (const auto it = rooms_.find(room_id); it != rooms_.end()) {
        auto& members = it->second.members;
        // Matches by owner as well as by id, so an entry for the same id on another node stays in
        // the list.
        std::erase_if(members, [&](const RoomMember& m) { return m.id == uid && m.owner == owner_; });
        // The other nodes tell their own members, from the LEFT event.
        for (const RoomMember& m : members)
            if (m.owner == owner_) remaining.push_back(member_of(m));
    }
    // Runs after the erase, so the room is dropped once no local member still has it as status.
    forget_room_if_unused(room_id);
    // When fenced the script is skipped, and the lease running out cleans up Redis.
    if (commands_ && serving_) {
        co_await run_script(leave_room_script, words(settings_.prefix, owner_, uid));
    }
    co_return remaining;
}

boost::asio::awaitable<std::optional<SessionTeardown>> RedisDirectory::end_session(std::string_view uid_view,
                                                                                   const ws::ConnectionPtr& ws) {
    const std::string uid(uid_view);
    LocalPeer* self = own(uid, ws);
    if (!self || self->record.status != protocol::SESSION_STATUS) co_return std::nullopt;
    SessionTeardown torn;
    torn.other_id = self->partner;
    // False for a session with oneself, where there is no second record to drop.
    torn.reverse_dropped = self->partner != uid;
    const bool partner_here = self->partner_here;
    self->record.status.reset();
    self->partner.clear();
    // A local partner's record is erased only while it still points back at this peer in a
    // session; its connection is returned for the caller to close.
    if (torn.reverse_dropped && partner_here) {
        if (const auto it = peers_.find(torn.other_id);
            it != peers_.end() && it->second.partner == uid && it->second.record.status == protocol::SESSION_STATUS) {
            torn.closed_partner = it->second.record.ws;
            peers_.erase(it);
        }
    }
    // The release deletes both records in Redis; the partner's node (when it
    // is another) learns PARTNER_GONE and closes it. The id goes with it: this
    // peer is being removed.
    if (commands_ && serving_) {
        co_await run_script(release_script, words(settings_.prefix, owner_, uid));
    }
    co_return torn;
}

boost::asio::awaitable<bool> RedisDirectory::unregister(std::string_view uid_view, const ws::ConnectionPtr& ws) {
    const std::string uid(uid_view);
    const LocalPeer* self = own(uid, ws);
    if (!self) co_return false;
    // A peer paired since its removal began keeps its record; false tells the caller nothing was
    // deleted.
    if (self->record.status == protocol::SESSION_STATUS) co_return false;  // paired since its removal began
    peers_.erase(uid);
    if (commands_ && serving_) {
        co_await run_script(release_script, words(settings_.prefix, owner_, uid));
    }
    co_return true;
}

boost::asio::awaitable<bool> RedisDirectory::is_registered(std::string_view uid_view) {
    const std::string uid(uid_view);
    // A local peer answers without Redis or the lease; only an id not held here needs the lease
    // and a lookup.
    if (peers_.contains(uid)) co_return true;
    require_serving();
    // For example, prefix "p:" and uid "a1" give the key "p:peer:a1".
    const std::string key = settings_.prefix + "peer:" + uid;
    const redis::Reply reply = co_await run_script(exists_script, words(key));
    co_return reply.integer == 1;
}

// --- Reads -------------------------------------------------------------------

RedisDirectory::LocalPeer* RedisDirectory::own(std::string_view uid, const ws::ConnectionPtr& ws) {
    const auto it = peers_.find(uid);
    // The connection must match as well, so a newer connection registered under the same uid is
    // not taken for this one.
    return it != peers_.end() && it->second.record.ws == ws ? &it->second : nullptr;
}

const PeerRecord* RedisDirectory::find_own(std::string_view uid, const ws::ConnectionPtr& ws) const {
    const auto it = peers_.find(uid);
    return it != peers_.end() && it->second.record.ws == ws ? &it->second.record : nullptr;
}

std::optional<PeerRoute> RedisDirectory::session_partner(std::string_view uid) const {
    const auto it = peers_.find(uid);
    if (it == peers_.end() || it->second.record.status != protocol::SESSION_STATUS) return std::nullopt;
    const LocalPeer& self = it->second;
    // A remote partner gets no connection, only its route. A local partner gets a pointer into its
    // peers_ element, which holds only until that map changes.
    if (!self.partner_here) return PeerRoute{self.partner, nullptr, self.partner_route};
    const auto other = peers_.find(self.partner);
    if (other == peers_.end() || other->second.record.status != protocol::SESSION_STATUS) return std::nullopt;
    // The partner's own map key is used for the id, so it lives as long as the record.
    return PeerRoute{other->first, &other->second.record.ws, {}};
}

std::optional<PeerRoute> RedisDirectory::room_member(std::string_view room_id, std::string_view id) const {
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end()) return std::nullopt;
    // The first entry with this id decides; a local one counts only while its record still has
    // this room as status.
    for (const RoomMember& m : room->second.members) {
        if (m.id != id) continue;
        if (m.owner != owner_) return PeerRoute{m.id, nullptr, m.route};
        const auto it = peers_.find(id);
        if (it == peers_.end() || it->second.record.status != room_id) return std::nullopt;
        return PeerRoute{it->first, &it->second.record.ws, {}};
    }
    return std::nullopt;
}

std::vector<std::string_view> RedisDirectory::room_peers(std::string_view room_id, std::string_view except) const {
    std::vector<std::string_view> ids;
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end()) return ids;
    // The views point into the replica and include members on other nodes.
    for (const RoomMember& m : room->second.members)
        if (m.id != except) ids.push_back(m.id);
    return ids;
}

bool RedisDirectory::is_member(std::string_view room_id, const Member& member) const {
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end()) return false;
    for (const RoomMember& m : room->second.members) {
        if (m.id != member.id) continue;
        // A remote member matches only when the Member carries no connection and its node equals
        // the stored route; a local one must carry the very connection registered now.
        if (m.owner != owner_) return !member.ws && m.route == member.node;
        const auto it = peers_.find(m.id);
        return member.ws && it != peers_.end() && it->second.record.ws == member.ws;
    }
    return false;
}

std::vector<ws::ConnectionPtr> RedisDirectory::connections_here() const {
    std::vector<ws::ConnectionPtr> connections;
    connections.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) connections.push_back(peer.record.ws);
    return connections;
}

// Counts only this node's peers; the rooms figure counts distinct room ids among them.
NodeFigures RedisDirectory::figures() const {
    NodeFigures figures;
    figures.peers = peers_.size();
    std::unordered_set<std::string_view> rooms;
    for (const auto& [id, peer] : peers_) {
        const std::optional<std::string>& status = peer.record.status;
        if (!status) continue;
        if (*status != protocol::SESSION_STATUS) {
            ++figures.room_members;
            rooms.insert(*status);
            continue;
        }
        // A session with both partners here counts once, under the lesser id.
        const auto partner = peer.partner_here ? peers_.find(peer.partner) : peers_.end();
        // For partners a and b both here, a counts the session and b skips it because "a" < "b"
        // and a points back, giving 1. A session with oneself fails the less-than test and counts
        // once.
        const bool counted_by_partner = partner != peers_.end() && partner->second.partner == id &&
                                        partner->second.record.status == protocol::SESSION_STATUS &&
                                        partner->first < id;
        if (!counted_by_partner) ++figures.sessions;
    }
    figures.rooms = rooms.size();
    return figures;
}

Member RedisDirectory::member_of(const RoomMember& m) const {
    if (m.owner != owner_) return Member{m.id, nullptr, m.route};
    const auto it = peers_.find(m.id);
    // A local member whose record is gone gets a null connection rather than failing.
    return Member{m.id, it != peers_.end() ? it->second.record.ws : nullptr, {}};
}

void RedisDirectory::forget_room_if_unused(std::string_view room_id) {
    // A node hears of a room only while it has members there.
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return;
    for (const RoomMember& m : it->second.members) {
        if (m.owner != owner_) continue;
        const auto peer = peers_.find(m.id);
        if (peer != peers_.end() && peer->second.record.status == room_id) return;
    }
    rooms_.erase(it);
}

// --- Forwarding --------------------------------------------------------------

// What one turn forwards to a node goes as one batch (cluster_forwarding.hpp);
// a lone message waits only for the end of the turn, a burst's batches until
// the burst is over (ws::post_burst_flush).
namespace {
// 256 KiB; with the 2x rule in flush_forwards, a batch that grew past 512 KiB of capacity is
// shrunk after sending.
constexpr std::size_t batch_limit = 256 * 1024;  // a batch this full goes at once
constexpr ws::BurstLimits forward_burst{.max_turns = 8, .max_batch = 64 * 1024};
}  // namespace

/// The forwards of the current burst, as ws::post_burst_flush() sees them.
struct RedisDirectory::ForwardBurst {
    RedisDirectory* self;
    boost::asio::any_io_executor executor() const { return self->executor_; }
    std::uint64_t arrivals() const { return self->forwarded_; }
    std::size_t waiting() const {
        std::size_t bytes = 0;
        for (const Outgoing& out : self->outbox_) bytes += out.batch.size();
        return bytes;
    }
    void flush() {
        // Cleared before flushing, so a forward during or after the flush posts a new one.
        self->flush_posted_ = false;
        self->flush_forwards();
    }
};

void RedisDirectory::forward(std::string_view node, std::string_view id, ws::Message message) {
    const std::string_view owner = forwarding::owner_of(node);
    // While fenced or past the lease the message is dropped; the lease check here can itself start
    // the fence.
    if (!commands_ || !lease_holds()) return;  // fenced: the peers are being closed
    // A linear search, one entry per destination owner, which stays cheap while few nodes receive
    // forwards.
    auto out = std::find_if(outbox_.begin(), outbox_.end(), [&](const Outgoing& o) { return o.owner == owner; });
    if (out == outbox_.end()) out = outbox_.insert(outbox_.end(), Outgoing{std::string(owner), inbox(owner), {}});
    std::string& batch = out->batch;
    forwarding::append(batch, node, id, message);
    ++forwarded_;

    if (batch.size() >= batch_limit) {
        // A full batch is published at once and emptied; the entry stays for the rest of the turn.
        commands_->send({"PUBLISH", out->channel, batch});
        batch.clear();
    }
    if (!flush_posted_) {
        flush_posted_ = true;
        // Only one flush is pending at a time; later forwards in the burst just grow the batches.
        ws::post_burst_flush<forward_burst>(ForwardBurst{this});
    }
}

void RedisDirectory::flush_forwards() {
    // When not sending, batches are still cleared, so a fenced node drops what was queued.
    const bool sending = commands_ && serving_;
    // A node forwarded to in this turn keeps its entry and the room of its
    // batch; one that got nothing since the last flush (often an incarnation
    // that is gone) loses its entry.
    std::erase_if(outbox_, [&](Outgoing& out) {
        if (out.batch.empty()) return true;
        if (sending) commands_->send({"PUBLISH", out.channel, out.batch});
        out.batch.clear();
        // Only a buffer grown past twice the limit is shrunk, so ordinary batches keep their
        // capacity from turn to turn.
        if (out.batch.capacity() > batch_limit * 2) out.batch.shrink_to_fit();
        return false;
    });
}

}  // namespace signalling
