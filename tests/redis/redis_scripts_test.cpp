// The Lua scripts of the cluster directory, run through the client against
// a real redis-server: who wins a claim, when an id whose node died is free,
// pairing, joining with member lists and notices to the right nodes, leaving,
// and the reaper. Each case works under its own key prefix.

#include "redis/connection.hpp"
#include "redis/scripts.hpp"
#include "redis/subscriber.hpp"
#include "support/redis_server.hpp"
#include "support/run_awaitable.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using redis::Reply;
using support::run_awaitable;
using Texts = std::vector<std::string>;

/// A reply as texts: a string or an integer is one, an array its elements.
Texts texts(const Reply& reply) {
    // A reply flattened to strings for comparison: an integer reply becomes its decimal text, and
    // an array keeps its elements in order. For example, an integer 152 gives {"152"}, and an
    // array of "ok" and 2 gives {"ok","2"}.
    if (reply.type != Reply::Type::array)
        return {reply.type == Reply::Type::integer ? std::to_string(reply.integer) : reply.text};
    Texts out;
    for (const auto& element : reply.elements)
        out.push_back(element.type == Reply::Type::integer ? std::to_string(element.integer) : element.text);
    return out;
}

// Each test gets a fresh fixture, so each test has its own redis_server, io_context and
// connections. The members are destroyed in reverse order, so the subscriber and the connection go
// before the io_context and the server they use.
class RedisScripts : public ::testing::Test {
protected:
    // Opens two links: one for scripts and commands, and one for subscribing. The "sync" channel
    // is subscribed outside any prefix and only counts its messages into `synced`, which
    // take_events uses as a barrier.
    void SetUp() override {
        connection = run_awaitable(io, redis::Connection::open(redis_server.endpoint()));
        subscriber = run_awaitable(io, redis::Subscriber::open(redis_server.endpoint()));
        run_awaitable(io, subscriber->subscribe("sync", [this](std::string_view) { ++synced; }));
    }

    // Runs a script with the current prefix inserted as its first argument and with no keys. The
    // coroutine takes its own copy of the strings, so the string_views made from them stay valid
    // across the co_await.
    Reply run(const redis::Script& script, Texts args) {
        args.insert(args.begin(), prefix);
        return run_awaitable(io, [](redis::Connection& c, const redis::Script& s, Texts a) -> asio::awaitable<Reply> {
            const std::vector<std::string_view> views(a.begin(), a.end());
            co_return co_await c.eval(s, {}, views);
        }(*connection, script, std::move(args)));
    }
    // Sends a raw command, with no prefix added, by the same copy-then-view pattern as run().
    Reply command(Texts argv) {
        return run_awaitable(io, [](redis::Connection& c, Texts a) -> asio::awaitable<Reply> {
            const std::vector<std::string_view> views(a.begin(), a.end());
            co_return co_await c.command(views);
        }(*connection, std::move(argv)));
    }

    /// Joins `node` and listens to the new incarnation's inbox.
    std::string join_node(const std::string& node) {
        // The join is given "3000" as its lease argument. The returned owner names the
        // incarnation, such as "1@a" for the first join of "a" and "2@a" for the second. Notices
        // on that incarnation's inbox channel are filed under the owner string.
        const auto owner = run(node_join, {node, "3000"}).text;
        const auto channel = prefix + "inbox:" + owner;
        run_awaitable(io, subscriber->subscribe(
                              channel, [this, owner](std::string_view event) { inbox[owner].emplace_back(event); }));
        return owner;
    }
    /// As if the node's lease had run out.
    void expire_lease(const std::string& node) { command({"DEL", prefix + "lease:" + node}); }

    /// Events each inbox got since the last call, once everything published
    /// before has arrived (one subscriber connection delivers in order).
    std::map<std::string, Texts> take_events() {
        // The barrier's own message will be the (synced + 1)th one on "sync". The coroutine yields
        // through post until it arrives. Any inbox message published earlier has then been handled
        // too, and the inbox is handed back and emptied in one step.
        const int wanted = synced + 1;
        command({"PUBLISH", "sync", "-"});
        run_awaitable(io, [&]() -> asio::awaitable<void> {
            while (synced < wanted) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }());
        return std::exchange(inbox, {});
    }

    // The claim script answers 1 when the claim is won, 0 when the id is held elsewhere or already
    // held, and -1 when the claimant's own lease is gone, as the claim cases below check.
    int claim(const std::string& owner, const std::string& id) { return run(claim_script, {owner, id}).integer; }
    // An id with no peer record, or no such field, reads back as empty text. status_of("x") relies
    // on this when it expects "" for a fresh claim.
    std::string owner_of(const std::string& id) { return command({"HGET", prefix + "peer:" + id, "owner"}).text; }
    std::string status_of(const std::string& id) { return command({"HGET", prefix + "peer:" + id, "status"}).text; }

    // Declared first so it outlives every member that talks to it.
    support::RedisServer redis_server;
    asio::io_context io;
    std::unique_ptr<redis::Connection> connection;
    std::unique_ptr<redis::Subscriber> subscriber;
    // Keyed by owner incarnation, such as "1@a", as registered in join_node.
    std::map<std::string, Texts> inbox;
    // Counts messages seen on "sync". It only grows within a test.
    int synced = 0;
    // Every key the scripts touch starts with this. Table-driven tests reset it per case, so each
    // case starts from empty keys and incarnation numbers start again at 1.
    std::string prefix = "t:";

    // Each script pairs a name with the source text from redis::scripts. They are all built per
    // fixture and passed by reference to eval.
    const redis::Script node_join{"node_join", std::string(redis::scripts::node_join)};
    const redis::Script lease_renew{"lease_renew", std::string(redis::scripts::lease_renew)};
    const redis::Script node_leave{"node_leave", std::string(redis::scripts::node_leave)};
    const redis::Script claim_script{"claim", std::string(redis::scripts::claim)};
    const redis::Script release{"release", std::string(redis::scripts::release)};
    const redis::Script open_session{"open_session", std::string(redis::scripts::open_session)};
    const redis::Script join_room{"join_room", std::string(redis::scripts::join_room)};
    const redis::Script leave_room{"leave_room", std::string(redis::scripts::leave_room)};
    const redis::Script dead_owners{"dead_owners", std::string(redis::scripts::dead_owners)};
    const redis::Script reap{"reap", std::string(redis::scripts::reap)};
};

// A second join of node "a" supersedes the first. Only the newest incarnation can renew, and the
// old one shows up in dead_owners. For "b", renewing after the lease key is gone returns 0 and
// does not recreate the key.
TEST_F(RedisScripts, ANewIncarnationEndsTheOldOneAndAnExpiredLeaseIsNeverTakenBack) {
    const auto first = join_node("a");
    const auto second = join_node("a");
    const auto other = join_node("b");
    EXPECT_EQ(first, "1@a");
    EXPECT_EQ(second, "2@a");
    EXPECT_EQ(run(lease_renew, {first, "3000"}).integer, 0);
    EXPECT_EQ(run(lease_renew, {second, "3000"}).integer, 1);
    EXPECT_EQ(texts(run(dead_owners, {})), Texts{first});

    expire_lease("b");
    EXPECT_EQ(run(lease_renew, {other, "3000"}).integer, 0);
    EXPECT_EQ(command({"EXISTS", prefix + "lease:b"}).integer, 0);
}

TEST_F(RedisScripts, AClaimIsWonByTheFirstUnlessItsNodeIsDead) {
    // Who holds "x" before the claimant's final attempt: nobody, the claimant itself, a live other
    // node, or another node whose lease was then removed.
    enum class Holder { none, claimant, live_other, dead_other };
    struct Case {
        const char* name;
        Holder holder;
        bool claimant_fenced;
        int result;
        bool claimant_holds_it;
    };
    // Columns are name, holder, whether the claimant's own lease is removed, the expected claim
    // result, and whether the claimant ends up owning "x".
    const Case cases[] = {
        {"free id", Holder::none, false, 1, true},
        {"claimed by another live node", Holder::live_other, false, 0, false},
        {"claimed twice by one node", Holder::claimant, false, 0, true},
        {"claimed by a node whose lease expired", Holder::dead_other, false, 1, true},
        {"claimant's own lease expired", Holder::none, true, -1, false},
        {"claimant fenced, holder dead", Holder::dead_other, true, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh prefix per case, so both joins below return "1@c" and "1@o" again and no state
        // leaks between cases.
        prefix = std::string(c.name) + ":";
        const auto claimant = join_node("c");
        const auto other = join_node("o");
        if (c.holder == Holder::claimant) {
            ASSERT_EQ(claim(claimant, "x"), 1);
        }
        if (c.holder == Holder::live_other || c.holder == Holder::dead_other) {
            ASSERT_EQ(claim(other, "x"), 1);
        }
        // Leases are removed only after the setup claims, because a claim from a node without a
        // lease would return -1.
        if (c.holder == Holder::dead_other) expire_lease("o");
        if (c.claimant_fenced) expire_lease("c");

        // Ownership is checked both in the peer record's owner field and in the claimant's id set.
        // When the claim was taken over from a dead holder, "x" must also be gone from the old
        // owner's set.
        EXPECT_EQ(claim(claimant, "x"), c.result);
        EXPECT_EQ(owner_of("x") == claimant, c.claimant_holds_it);
        const bool in_claimants_set = command({"SISMEMBER", prefix + "ids:" + claimant, "x"}).integer == 1;
        EXPECT_EQ(in_claimants_set, c.claimant_holds_it);
        if (c.holder == Holder::dead_other && c.result == 1) {
            EXPECT_EQ(command({"SISMEMBER", prefix + "ids:" + other, "x"}).integer, 0);
        }
    }
}

// "x" belongs to node d and sits in room r with a's "a1". Joins number the room 1 and 2, so when a
// takes "x" after d's lease is removed, the forced leave is seq 3. It is told only to a, since d
// has no live inbox that matters, and the room hash keeps one entry.
TEST_F(RedisScripts, ClaimingTheIdOfADeadNodesPeerRemovesItFromItsRoomFirst) {
    const auto a = join_node("a");
    const auto dead = join_node("d");
    ASSERT_EQ(claim(a, "a1"), 1);
    ASSERT_EQ(claim(dead, "x"), 1);
    ASSERT_EQ(texts(run(join_room, {dead, "x", "r"}))[0], "ok");
    ASSERT_EQ(texts(run(join_room, {a, "a1", "r"}))[0], "ok");
    expire_lease("d");
    // Drains the JOINED notices from setup so only the claim's own notices are compared.
    take_events();

    EXPECT_EQ(claim(a, "x"), 1);
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{{a, {"LEFT r 3 x"}}}));
    EXPECT_EQ(command({"HKEYS", prefix + "room:r"}).elements.size(), 1u);
    EXPECT_EQ(status_of("x"), "") << "the new claim starts idle";
}

TEST_F(RedisScripts, ASessionPairsOnlyIdlePeers) {
    // How the callee is set up before the caller, "caller" on node a, opens a session with it.
    enum class Callee { idle, unregistered, in_session, in_room, dead, caller_itself };
    struct Case {
        const char* name;
        Callee callee;
        bool caller_idle;
        Texts reply;
        bool paired;
    };
    const Case cases[] = {
        {"idle callee on another node", Callee::idle, true, {"ok", "1@b"}, true},
        {"caller calls itself", Callee::caller_itself, true, {"ok", "1@a"}, true},
        {"callee not registered", Callee::unregistered, true, {"not_found"}, false},
        {"callee whose node died", Callee::dead, true, {"not_found"}, false},
        {"callee in a session", Callee::in_session, true, {"busy"}, false},
        {"callee in a room", Callee::in_room, true, {"busy"}, false},
        {"caller not idle", Callee::idle, false, {"caller_busy"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefix = std::string(c.name) + ":";
        const auto a = join_node("a");
        const auto b = join_node("b");
        ASSERT_EQ(claim(a, "caller"), 1);
        // In the self-call case the callee id is "caller" itself, and neither "callee" is claimed
        // nor the unregistered case's id.
        std::string callee = c.callee == Callee::caller_itself ? "caller" : "callee";
        if (c.callee != Callee::unregistered && c.callee != Callee::caller_itself) {
            ASSERT_EQ(claim(b, "callee"), 1);
        }
        // The callee is made busy by being the far end of another session, opened from b's
        // "third".
        if (c.callee == Callee::in_session) {
            ASSERT_EQ(claim(b, "third"), 1);
            ASSERT_EQ(texts(run(open_session, {b, "third", "callee"}))[0], "ok");
        }
        if (c.callee == Callee::in_room) {
            ASSERT_EQ(texts(run(join_room, {b, "callee", "r"}))[0], "ok");
        }
        if (c.callee == Callee::dead) expire_lease("b");
        if (!c.caller_idle) {
            // A caller already in room r2 is no longer idle.
            ASSERT_EQ(texts(run(join_room, {a, "caller", "r2"}))[0], "ok");
        }
        // Discards notices from setup, such as JOINED or SESSION from the preparation steps.
        take_events();

        EXPECT_EQ(texts(run(open_session, {a, "caller", callee})), c.reply);
        const auto events = take_events();
        if (c.paired) {
            EXPECT_EQ(status_of("caller"), "session");
            EXPECT_EQ(command({"HGET", prefix + "peer:caller", "partner"}).text, callee);
            EXPECT_EQ(command({"HGET", prefix + "peer:" + callee, "partner"}).text, "caller");
        } else {
            EXPECT_NE(status_of("caller"), "session");
        }
        // Only the idle-callee case notifies anyone: b is told "SESSION callee caller <a>". A
        // self-call pairs but yields no notice, and refusals yield none.
        const auto expected = c.callee == Callee::idle && c.paired
                                  ? std::map<std::string, Texts>{{b, {"SESSION callee caller " + a}}}
                                  : std::map<std::string, Texts>{};
        EXPECT_EQ(events, expected);
        // A callee whose node died is reported not_found, and its peer record is removed as a side
        // effect.
        if (c.callee == Callee::dead) {
            EXPECT_EQ(command({"EXISTS", prefix + "peer:callee"}).integer, 0) << "the ghost is gone";
        }
    }
}

// Each join into room r bumps a room sequence (1, 2, 3, 4). The reply lists the other members with
// their owners. Each node holding at least one other member gets exactly one JOINED notice. That
// includes the joiner's own node when it already has a member there: a is told when a2 joins, but
// only once when c1 joins, despite a1 and a2.
TEST_F(RedisScripts, AJoinReturnsTheMembersAndTellsEachOtherNodeOnce) {
    const auto a = join_node("a");
    const auto b = join_node("b");
    const auto c = join_node("c");
    for (const auto& [owner, id] : {std::pair{a, "a1"}, {a, "a2"}, {b, "b1"}, {c, "c1"}, {c, "c2"}})
        ASSERT_EQ(claim(owner, id), 1);

    struct Step {
        std::string owner, id;
        Texts reply;  // after "ok": seq, then member/owner pairs in any order
        std::map<std::string, Texts> events;
    };
    // The first join into the empty room gets seq 1, no members and no notices.
    const Step steps[] = {
        {a, "a1", {"1"}, {}},
        {b, "b1", {"2", "a1", a}, {{a, {"JOINED r 2 b1 " + b}}}},
        {a, "a2", {"3", "a1", a, "b1", b}, {{a, {"JOINED r 3 a2 " + a}}, {b, {"JOINED r 3 a2 " + a}}}},
        {c, "c1", {"4", "a1", a, "b1", b, "a2", a}, {{a, {"JOINED r 4 c1 " + c}}, {b, {"JOINED r 4 c1 " + c}}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.id);
        auto reply = texts(run(join_room, {step.owner, step.id, "r"}));
        ASSERT_EQ(reply.front(), "ok");
        // Drops "ok" so indexes line up with step.reply, which starts at the sequence.
        reply.erase(reply.begin());
        ASSERT_EQ(reply.size(), step.reply.size());
        EXPECT_EQ(reply[0], step.reply[0]);
        std::map<std::string, std::string> members, expected;
        // Member/owner pairs start at index 1. Comparing them as maps ignores their order. For
        // example, reply {"3","a1",a,"b1",b} gives {a1:a, b1:b}.
        for (std::size_t i = 1; i + 1 < reply.size(); i += 2) {
            members[reply[i]] = reply[i + 1];
            expected[step.reply[i]] = step.reply[i + 1];
        }
        EXPECT_EQ(members, expected);
        EXPECT_EQ(take_events(), step.events);
        // A peer in a room has the room name as its status.
        EXPECT_EQ(status_of(step.id), "r");
    }

    // A member whose node died leaves before the next join, with its notice,
    // and is not in the list.
    expire_lease("b");
    // Before c2 joins, the dead b's "b1" is removed and takes seq 5, so the join is seq 6. The
    // reply is "ok", "6" and three pairs (a1, a2, c1), which makes 2 + 6 elements. Both a and c
    // hold other members and get both notices in order.
    auto reply = texts(run(join_room, {c, "c2", "r"}));
    EXPECT_EQ(reply.size(), 2u + 6u);
    EXPECT_EQ(reply[1], "6");
    EXPECT_EQ(std::count(reply.begin(), reply.end(), "b1"), 0);
    // b held no other member: it is told nothing.
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{{a, {"LEFT r 5 b1", "JOINED r 6 c2 " + c}},
                                                           {c, {"LEFT r 5 b1", "JOINED r 6 c2 " + c}}}));
}

// join_room answers "busy" for a peer in a session, "gone" when the caller is not the peer's
// owner, and "fenced" when the owner's lease is missing. None of these create the room key.
TEST_F(RedisScripts, OnlyIdlePeersOfALiveOwnerJoin) {
    const auto a = join_node("a");
    const auto b = join_node("b");
    ASSERT_EQ(claim(a, "a1"), 1);
    ASSERT_EQ(claim(a, "a2"), 1);
    ASSERT_EQ(texts(run(open_session, {a, "a1", "a2"}))[0], "ok");
    EXPECT_EQ(texts(run(join_room, {a, "a1", "r"})), Texts{"busy"});
    EXPECT_EQ(texts(run(join_room, {b, "a2", "r"})), Texts{"gone"}) << "not b's peer";
    ASSERT_EQ(claim(b, "b1"), 1);
    expire_lease("b");
    EXPECT_EQ(texts(run(join_room, {b, "b1", "r"})), Texts{"fenced"});
    EXPECT_EQ(command({"EXISTS", prefix + "room:r"}).integer, 0);
}

// Room r holds a1, a2 and b1 at seqs 1 to 3, and s1 and s2 are paired. Leaving by a non-owner
// returns 0. A real leave returns the new seq, 4. Notices go to each node still holding a member.
TEST_F(RedisScripts, LeavingAndReleasingTellTheRightNodes) {
    const auto a = join_node("a");
    const auto b = join_node("b");
    for (const auto& [owner, id] : {std::pair{a, "a1"}, {a, "a2"}, {b, "b1"}, {b, "b2"}, {a, "s1"}, {b, "s2"}})
        ASSERT_EQ(claim(owner, id), 1);
    for (const auto& [owner, id] : {std::pair{a, "a1"}, {a, "a2"}, {b, "b1"}})
        ASSERT_EQ(texts(run(join_room, {owner, id, "r"}))[0], "ok");
    ASSERT_EQ(texts(run(open_session, {a, "s1", "s2"}))[0], "ok");
    take_events();

    EXPECT_EQ(run(leave_room, {b, "a1"}).integer, 0) << "not b's peer";
    EXPECT_EQ(run(leave_room, {a, "a1"}).integer, 4);
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{{a, {"LEFT r 4 a1"}}, {b, {"LEFT r 4 a1"}}}));
    // a1 has already left, so releasing it notifies no one.
    EXPECT_EQ(run(release, {a, "a1"}).integer, 1);
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{})) << "left already";

    // Released while still in the room: the room is left on the way.
    EXPECT_EQ(run(release, {b, "b1"}).integer, 1);
    // Releasing b1 leaves room r first, at seq 5. Only a still has members there to tell.
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{{a, {"LEFT r 5 b1"}}}));
    EXPECT_EQ(run(release, {b, "b1"}).integer, 0) << "released twice";

    // A session partner's record goes too, and its node closes it.
    EXPECT_EQ(run(release, {a, "s1"}).integer, 1);
    // Releasing one side of a session deletes the partner's record and id-set entry as well. The
    // partner's node gets "PARTNER_GONE <partner> <released>", here "PARTNER_GONE s2 s1".
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{{b, {"PARTNER_GONE s2 s1"}}}));
    EXPECT_EQ(command({"EXISTS", prefix + "peer:s2"}).integer, 0);
    EXPECT_EQ(command({"SISMEMBER", prefix + "ids:" + b, "s2"}).integer, 0);
    EXPECT_EQ(claim(a, "s2"), 1) << "the partner's id is free";
}

// The dead node holds 250 idle ids plus "member" and "caller", 252 in all. Each reap call with
// chunk size 100 returns how many remain: 152, then 52, then 0. Before the lease is removed, reap
// returns -2. When the reaper's own lease is gone, it returns -1.
TEST_F(RedisScripts, TheReaperFreesADeadNodesIdsInChunksOnce) {
    const auto a = join_node("a");
    const auto dead = join_node("d");
    const auto reaper = join_node("r");
    constexpr int idle_ids = 250;
    for (int i = 0; i < idle_ids; ++i) ASSERT_EQ(claim(dead, "idle" + std::to_string(i)), 1);
    ASSERT_EQ(claim(dead, "member"), 1);
    ASSERT_EQ(claim(dead, "caller"), 1);
    ASSERT_EQ(claim(a, "a1"), 1);
    ASSERT_EQ(claim(a, "callee"), 1);
    ASSERT_EQ(texts(run(join_room, {a, "a1", "room"}))[0], "ok");
    ASSERT_EQ(texts(run(join_room, {dead, "member", "room"}))[0], "ok");
    ASSERT_EQ(texts(run(open_session, {dead, "caller", "callee"}))[0], "ok");

    EXPECT_EQ(run(reap, {reaper, dead, "100"}).integer, -2) << "its lease still runs";
    expire_lease("d");
    EXPECT_EQ(texts(run(dead_owners, {})), Texts{dead});
    take_events();

    std::vector<long long> left;
    // Bounded to 10 rounds so a reaper that never reaches 0 ends the test instead of looping.
    for (int round = 0; round < 10; ++round) {
        left.push_back(run(reap, {reaper, dead, "100"}).integer);
        if (left.back() == 0) break;
    }
    EXPECT_EQ(left, (std::vector<long long>{152, 52, 0}));
    auto events = take_events();
    // Sorting puts "LEFT room 3 member" before "PARTNER_GONE callee caller". The LEFT is seq 3
    // because a1 and member joined as 1 and 2.
    std::sort(events[a].begin(), events[a].end());  // the ids are reaped in no set order
    EXPECT_EQ(events, (std::map<std::string, Texts>{{a, {"LEFT room 3 member", "PARTNER_GONE callee caller"}}}));
    EXPECT_EQ(run(reap, {reaper, dead, "100"}).integer, 0) << "a second run finds nothing";
    EXPECT_EQ(take_events(), (std::map<std::string, Texts>{}));
    EXPECT_EQ(texts(run(dead_owners, {})), Texts{});
    // The callee's record went with the reaped caller's session, so a1 is the only peer record
    // left.
    EXPECT_EQ(command({"KEYS", prefix + "peer:*"}).elements.size(), 1u) << "only a1 is left";
    EXPECT_EQ(claim(a, "idle7"), 1);
    EXPECT_EQ(claim(a, "member"), 1);

    expire_lease("r");
    EXPECT_EQ(run(reap, {reaper, dead, "100"}).integer, -1) << "a fenced node does not reap";
}

// s joins twice, so `stale` is its superseded first incarnation and the lease for s stays with the
// second. A node holding nothing is removed outright. A node still holding an id drops its lease
// and is listed as dead for the reaper. A superseded incarnation's leave returns 0 and does not
// touch the lease.
TEST_F(RedisScripts, ALeavingNodeGivesUpItsLeaseAndLeavesWhatItStillHoldsToTheReaper) {
    const auto empty = join_node("e");
    const auto holding = join_node("h");
    const auto stale = join_node("s");
    join_node("s");
    ASSERT_EQ(claim(holding, "left-behind"), 1);

    // With nothing left it is forgotten at once; with an id left, it is dead
    // and the reaper's; an incarnation that lost its lease changes nothing.
    EXPECT_EQ(run(node_leave, {empty}).integer, 1);
    EXPECT_EQ(run(node_leave, {holding}).integer, 1);
    EXPECT_EQ(run(node_leave, {stale}).integer, 0);
    EXPECT_EQ(command({"EXISTS", prefix + "lease:e"}).integer, 0);
    EXPECT_EQ(command({"EXISTS", prefix + "lease:h"}).integer, 0);
    // The stored lease value is "2", the number of the second incarnation "2@s", which the stale
    // leave must not have changed.
    EXPECT_EQ(command({"GET", prefix + "lease:s"}).text, "2");
    Texts dead = texts(run(dead_owners, {}));
    std::sort(dead.begin(), dead.end());
    // holding is dead because it still holds an id, and stale because it was superseded. empty is
    // absent because it held nothing.
    EXPECT_EQ(dead, (Texts{holding, stale}));
    EXPECT_EQ(run(lease_renew, {empty, "3000"}).integer, 0) << "the lease is not taken back";
}

}  // namespace
