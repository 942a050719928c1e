#pragma once

// The directory of a cluster node: the truth about ids, sessions and rooms
// lives in Redis and changes only through the cluster scripts
// (redis/scripts/), one atomic step each; this node keeps its own peers and a
// replica of each room it has members in, fed by the events the scripts
// publish into the node's inbox.
//
// One connection for commands and publishing, one for the inbox: everything
// this node sends another node reaches it in this node's order. A pairing or
// a join completes when its own mark comes through the inbox (the script
// publishes it last), so its answer is queued here before anything the other
// nodes send because of it.
//
// Liveness is the node's lease. A node that cannot renew it, or that lost its
// inbox (pub/sub has no replay), fences itself: it forgets every peer, closes
// their connections, refuses registrations (DirectoryUnavailable) and joins
// again under a new incarnation once Redis answers.

#include "redis/connection.hpp"
#include "redis/endpoint.hpp"
#include "redis/script.hpp"
#include "redis/subscriber.hpp"
#include "signalling/directory.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signalling {

class RedisDirectory final : public Directory {
public:
    struct Settings {
        redis::Endpoint endpoint;
        std::string node;  // this node's name in the cluster (no whitespace)
        std::string prefix = "sig:";
        std::chrono::milliseconds lease{3000};
        std::chrono::milliseconds renew_every{1000};
    };

    RedisDirectory(boost::asio::any_io_executor executor, Settings settings);
    ~RedisDirectory() override;

    /// Joins the cluster, and keeps the node in it for as long as it runs:
    /// renews the lease, reaps dead nodes, fences and joins again. Spawn once.
    boost::asio::awaitable<void> run();

    /// Whether the node holds its lease and takes registrations.
    bool serving() const noexcept { return serving_; }
    /// The owner name of the current incarnation ("<incarnation>@<node>").
    const std::string& owner() const noexcept { return owner_; }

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

    const PeerRecord* find_own(std::string_view uid, const ws::ConnectionPtr& ws) const override;
    std::optional<PeerRoute> session_partner(std::string_view uid) const override;
    std::optional<PeerRoute> room_member(std::string_view room_id, std::string_view id) const override;
    std::vector<std::string_view> room_peers(std::string_view room_id, std::string_view except) const override;
    bool is_member(std::string_view room_id, const Member& member) const override;
    std::size_t peers_here() const override { return peers_.size(); }
    std::vector<ws::ConnectionPtr> connections_here() const override;
    NodeFigures figures() const override;

    /// Gives up the lease (the survivors then reap at once whatever is left)
    /// and stops renewing it, rejoining and reaping.
    boost::asio::awaitable<void> leave() override;

    void forward(std::string_view node, std::string_view id, ws::Message message) override;

private:
    /// A peer registered on this node.
    struct LocalPeer {
        LocalPeer(const ws::ConnectionPtr& ws) : record{ws, ws->remote_address(), std::nullopt} {}
        PeerRecord record;
        std::string partner;        // in a session
        std::string partner_route;  // how to reach the partner when it is on another node
        bool partner_here = false;
    };
    /// A member of a room as this node's replica has it.
    struct RoomMember {
        std::string id;
        std::string owner;
        std::string route;  // forward() address: "<owner> R <room>"
    };
    struct Room {
        long long seq = 0;
        std::vector<RoomMember> members;  // in the order they joined
    };
    /// A pairing or join whose script has run: waits for its mark in the inbox.
    struct Step {
        explicit Step(const boost::asio::any_io_executor& executor) : wake(executor) {}
        boost::asio::steady_timer wake;
        bool marked = false;
    };

    // Lifecycle (redis_cluster_node.cpp).
    boost::asio::awaitable<void> join();
    boost::asio::awaitable<void> keep_lease();
    boost::asio::awaitable<void> reap_dead();
    void fence(const std::string& reason);
    /// "Redis at <endpoint> refused <what>: <error>".
    std::string refusal_text(std::string_view what, std::string_view error) const;
    /// One line on standard error per refusal (`said`: Redis's words): the
    /// same one again only after the node has served a lease's worth
    /// without one.
    void report_refusal(const std::string& message, const std::string& said);
    /// Redis refused a step for want of a permission: said, and the node
    /// fences as in an outage (it must not serve on a half-working Redis).
    void refused(std::string_view what, std::string_view error);
    void require_serving();
    /// Whether the lease still holds by this node's clock; fences when not.
    bool lease_holds();

    /// Runs a script on `connection` (the command connection by default),
    /// keeping its arguments until it is answered.
    static boost::asio::awaitable<redis::Reply> run_script(redis::Connection& connection, const redis::Script& script,
                                                           std::vector<std::string> args);
    boost::asio::awaitable<redis::Reply> run_script(const redis::Script& script, std::vector<std::string> args);

    /// The arguments of a script, as owned texts.
    template <class... Texts>
    static std::vector<std::string> words(const Texts&... texts) {
        std::vector<std::string> all;
        all.reserve(sizeof...(texts));
        (all.emplace_back(texts), ...);
        return all;
    }

    // Steps that complete through the inbox.
    boost::asio::awaitable<redis::Reply> marked_step(const redis::Script& script, std::vector<std::string> args);

    // The inbox (redis_directory_inbox.cpp).
    void inbox_message(std::string_view payload);
    void handle(std::string_view payload);
    void drain_held();
    void on_joined(std::string_view room, long long seq, std::string_view id, std::string_view owner);
    void on_left(std::string_view room, long long seq, std::string_view id);
    void on_session(std::string_view id, std::string_view partner, std::string_view owner);
    void on_partner_gone(std::string_view id, std::string_view partner);
    void send_here(const ws::ConnectionPtr& to, ws::Message message);
    void close_here(ws::ConnectionPtr connection, std::uint16_t code = 1000, std::string reason = {});

    LocalPeer* own(std::string_view uid, const ws::ConnectionPtr& ws);
    Member member_of(const RoomMember& m) const;
    void forget_room_if_unused(std::string_view room_id);
    std::string inbox(std::string_view owner) const { return settings_.prefix + "inbox:" + std::string(owner); }

    // Forwarding (redis_directory.cpp): what one turn of the loop forwards to
    // a node goes out as one PUBLISH, sent before any later command.
    void flush_forwards();
    /// Flushes at the end of this turn, or a few turns later while more is
    /// forwarded in each (a burst goes as fewer, larger PUBLISHes).
    struct ForwardBurst;
    void on_forwarded_batch(std::string_view payload);

    boost::asio::any_io_executor executor_;
    Settings settings_;
    redis::Script open_session_marked_;
    redis::Script join_room_marked_;

    std::unique_ptr<redis::Connection> commands_;
    struct Outgoing {
        std::string owner;
        std::string channel;
        std::string batch;  // "MB" then "<size>:<forwarded message>" per message
    };
    std::vector<Outgoing> outbox_;  // one per node forwarded to; few
    bool flush_posted_ = false;
    std::uint64_t forwarded_ = 0;  // messages forwarded so far
    std::unique_ptr<redis::Subscriber> inbox_;
    std::vector<std::unique_ptr<redis::Connection>> retired_;
    std::vector<std::unique_ptr<redis::Subscriber>> retired_inboxes_;
    std::string owner_;
    bool serving_ = false;
    bool left_ = false;  // the node has left for good (the end of a drain)
    /// Until when the lease surely holds, by this node's clock (from the
    /// moment the last renewal was sent): past it, the node fences before it
    /// forwards or claims anything, as after a pause (SIGSTOP) it must.
    std::chrono::steady_clock::time_point lease_until_{};
    std::uint64_t epoch_ = 0;   // bumped by every fence: a step of an older one changes nothing
    std::string last_refusal_;  // Redis's words of the refusal said last, until the node has served again
    std::chrono::steady_clock::time_point refused_at_{};
    boost::asio::steady_timer wake_;

    IdMap<ws::ConnectionPtr> claims_;
    IdMap<LocalPeer> peers_;
    IdMap<Room> rooms_;

    std::uint64_t next_mark_ = 0;
    std::map<std::uint64_t, Step*> steps_;  // by mark
    bool held_ = false;                     // a marked step is finishing: the inbox waits
    std::deque<std::string> waiting_;       // inbox messages that came while held
    std::size_t sends_starting_ = 0;        // sends spawned but not yet queued
};

}  // namespace signalling
