// The registry's atomic steps, without sockets or tasks.

#include "signalling/registry.hpp"
#include "fake_connection.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using signalling::Member;
using signalling::Registry;
using signalling::SessionOutcome;

// Each test gets a fresh Registry and fake connections on an io_context that is never run here;
// registry steps are called directly and finish within the call.
class RegistryTest : public testing::Test {
protected:
    ws::ConnectionPtr connection() {
        // n counts from 1, so the k-th connection made has host 192.0.2.k and port k; the check on
        // alice's host relies on her being the first.
        const int n = static_cast<int>(made_++) + 1;
        return std::make_shared<fake::FakeConnection>(
            io_.get_executor(), ws::RemoteAddress{"192.0.2." + std::to_string(n), static_cast<std::uint16_t>(n)});
    }

    // Claims first and then registers, the order the registry needs: without an outstanding claim
    // by the same connection, register_peer fails. conns_ keeps the latest connection per id, and
    // a re-add overwrites it.
    ws::ConnectionPtr add(const std::string& id) {
        auto c = connection();
        EXPECT_TRUE(registry_.claim(id, c));
        EXPECT_TRUE(registry_.register_peer(id, c));
        conns_[id] = c;
        return c;
    }

    // "<unregistered>" when there is no record, nullopt for an idle peer, otherwise the status
    // text ("session" or a room id); the sentinel sits inside the optional so one comparison
    // covers every case.
    std::optional<std::string> status(const std::string& id) {
        const auto* record = registry_.find(id);
        if (!record) return "<unregistered>";
        return record->status;
    }

    // "<no room>" tells a missing room entry apart from an existing empty one, which the tests on
    // leaving rely on.
    std::set<std::string> members(const std::string& room) {
        const auto it = registry_.rooms().find(room);
        if (it == registry_.rooms().end()) return {"<no room>"};
        return {it->second.begin(), it->second.end()};
    }

    static std::set<std::string> ids(const std::vector<Member>& ms) {
        std::set<std::string> out;
        for (const auto& m : ms) out.insert(m.id);
        return out;
    }

    boost::asio::io_context io_;
    Registry registry_;
    std::map<std::string, ws::ConnectionPtr> conns_;
    // Counts the connections made so far; it feeds the addresses handed out by connection().
    std::size_t made_ = 0;
};

TEST_F(RegistryTest, OneIdNamesOneConnectionFromClaimToRemoval) {
    auto first = connection();
    auto second = connection();

    ASSERT_TRUE(registry_.claim("alice", first));
    EXPECT_FALSE(registry_.claim("alice", second)) << "an id being registered is taken";
    // A claim only reserves the id; find sees registered peers only.
    EXPECT_FALSE(registry_.find("alice")) << "a reservation is not a registered peer";

    // A connection other than the claimer cannot release the claim, so second still cannot
    // register and first still can.
    registry_.release_claim("alice", second);  // not its reservation
    EXPECT_FALSE(registry_.register_peer("alice", second));
    ASSERT_TRUE(registry_.register_peer("alice", first));
    // Registering consumes the claim.
    EXPECT_TRUE(registry_.claims().empty());
    EXPECT_EQ(registry_.find("alice")->ws, first);
    EXPECT_EQ(registry_.find("alice")->raddr.host, "192.0.2.1");
    // A newly registered peer has no status, which means idle.
    EXPECT_EQ(status("alice"), std::nullopt);

    EXPECT_FALSE(registry_.claim("alice", second)) << "a registration is never replaced";
    // Removal goes by connection: the id alone, paired with another connection, removes nothing
    // and finds nothing.
    EXPECT_FALSE(registry_.unregister("alice", second));
    EXPECT_EQ(registry_.find_own("alice", second), nullptr);
    EXPECT_TRUE(registry_.unregister("alice", first));

    EXPECT_TRUE(registry_.claim("alice", second)) << "free again after removal";
}

TEST_F(RegistryTest, ReleasedClaimFreesTheId) {
    auto first = connection();
    ASSERT_TRUE(registry_.claim("bob", first));
    registry_.release_claim("bob", first);
    EXPECT_TRUE(registry_.claims().empty());
    // Once the claim is released, registering fails even for the connection that held it.
    EXPECT_FALSE(registry_.register_peer("bob", first));
    EXPECT_TRUE(registry_.claim("bob", connection()));
}

// Entries in before whose first item starts with '#' make the second item join the room named by
// the rest; the other entries pair a session from first to second.
struct PairCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // sessions (a, b) or rooms ("#room", id)
    std::string callee;
    SessionOutcome outcome;
};

class PairSessionTest : public RegistryTest, public testing::WithParamInterface<PairCase> {};

TEST_P(PairSessionTest, TestsAndPairsInOneStep) {
    const PairCase& c = GetParam();
    for (const char* id : {"alice", "bob", "carol"}) add(id);
    for (const auto& [a, b] : c.before) {
        if (a.starts_with('#'))
            registry_.join_room(b, a.substr(1));
        else
            ASSERT_EQ(registry_.pair_session(a, b).outcome, SessionOutcome::paired);
    }
    const auto sessions_before = registry_.sessions();
    // "nobody" has no record, so its status is neither taken nor compared later.
    const auto callee_status = c.callee == "nobody" ? std::nullopt : status(c.callee);

    const auto result = registry_.pair_session("alice", c.callee);

    EXPECT_EQ(result.outcome, c.outcome);
    // A refusal changes nothing: no callee connection, the caller stays idle, the sessions map is
    // as before and the callee keeps its status.
    if (c.outcome != SessionOutcome::paired) {
        EXPECT_EQ(result.callee, nullptr);
        EXPECT_EQ(status("alice"), std::nullopt);
        EXPECT_EQ(registry_.sessions(), sessions_before);
        if (c.callee != "nobody") {
            EXPECT_EQ(status(c.callee), callee_status);
        }
        return;
    }
    EXPECT_EQ(result.callee, conns_[c.callee]);
    EXPECT_EQ(status("alice"), "session");
    EXPECT_EQ(status(c.callee), "session");
    EXPECT_EQ(registry_.sessions().at("alice"), c.callee);
    EXPECT_EQ(registry_.sessions().at(c.callee), "alice");
    // The sessions map has one entry per side, keyed by id. A session with oneself adds the single
    // entry alice -> alice; any other pairing adds two.
    EXPECT_EQ(registry_.sessions().size(), sessions_before.size() + (c.callee == "alice" ? 1 : 2));
}

// The cases show that ids are matched exactly ("bob " is not bob) and that a callee is busy
// whether it called, was called, is paired with itself or is in a room.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairSessionTest,
    testing::Values(PairCase{"callee_idle", {}, "bob", SessionOutcome::paired},
                    PairCase{"with_oneself", {}, "alice", SessionOutcome::paired},
                    PairCase{"callee_unknown", {}, "nobody", SessionOutcome::not_found},
                    PairCase{"callee_id_with_trailing_blank", {}, "bob ", SessionOutcome::not_found},
                    PairCase{"callee_in_session", {{"bob", "carol"}}, "bob", SessionOutcome::busy},
                    PairCase{"callee_in_session_as_callee", {{"carol", "bob"}}, "bob", SessionOutcome::busy},
                    PairCase{"callee_in_session_with_itself", {{"bob", "bob"}}, "bob", SessionOutcome::busy},
                    PairCase{"callee_in_room", {{"#r", "bob"}}, "bob", SessionOutcome::busy}),
    [](const auto& info) { return info.param.name; });

TEST_F(RegistryTest, ReservedButUnregisteredCalleeIsNotFound) {
    add("alice");
    ASSERT_TRUE(registry_.claim("bob", connection()));
    // A claimed but unregistered id counts as absent for pairing.
    EXPECT_EQ(registry_.pair_session("alice", "bob").outcome, SessionOutcome::not_found);
}

// A caller that is unregistered or not idle is an internal logic_error, not an outcome. The failed
// calls leave carol idle and create no room, so the check comes before any change.
TEST_F(RegistryTest, PairingOrJoiningRequiresAnIdleCaller) {
    add("alice");
    add("bob");
    add("carol");
    // Succeeds because bob is idle, and it leaves alice in a session.
    registry_.pair_session("alice", "bob");
    EXPECT_THROW(registry_.pair_session("alice", "carol"), std::logic_error);
    EXPECT_THROW(registry_.join_room("alice", "r"), std::logic_error);
    EXPECT_THROW(registry_.pair_session("nobody", "carol"), std::logic_error);
    EXPECT_EQ(status("carol"), std::nullopt);
    EXPECT_TRUE(registry_.rooms().empty());
}

// join_room returns the members already in the room before the caller, each with its connection.
TEST_F(RegistryTest, JoinGivesTheEarlierMembersAndAddsOnce) {
    for (const char* id : {"alice", "bob", "carol", "dave"}) add(id);

    EXPECT_TRUE(registry_.join_room("alice", "r").empty());
    EXPECT_EQ(ids(registry_.join_room("bob", "r")), (std::set<std::string>{"alice"}));
    const auto before_carol = registry_.join_room("carol", "r");
    EXPECT_EQ(ids(before_carol), (std::set<std::string>{"alice", "bob"}));
    for (const auto& m : before_carol) EXPECT_EQ(m.ws, conns_[m.id]);
    // Room ids are compared case-sensitively, so "SESSION" is an ordinary room: dave joins it
    // alone and his status is that text.
    EXPECT_TRUE(registry_.join_room("dave", "SESSION").empty()) << "only the lower-case word is the session status";

    EXPECT_EQ(members("r"), (std::set<std::string>{"alice", "bob", "carol"}));
    EXPECT_EQ(registry_.rooms().at("r").size(), 3u);
    EXPECT_EQ(status("carol"), "r");
    EXPECT_EQ(status("dave"), "SESSION");

    // room_peers lists the room's members except the id given; dave alone in "SESSION" gives an
    // empty list.
    const auto list = registry_.room_peers("r", "bob");
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{"alice", "carol"}));
    EXPECT_TRUE(registry_.room_peers("SESSION", "dave").empty());
}

TEST_F(RegistryTest, JoinOfAnIdAlreadyInTheSetIsAnInternalError) {
    // Only reachable through a broken invariant; the room is left unchanged.
    add("alice");
    auto stale = add("bob");
    // Unregistering bob below does not take him out of the room set; that is the broken invariant
    // the test needs.
    registry_.join_room("bob", "r");
    // bob's record goes without leaving the room, then bob comes back idle.
    ASSERT_TRUE(registry_.unregister("bob", stale));
    add("bob");
    try {
        registry_.join_room("bob", "r");
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        // The throw leaves the new bob idle, as checked next.
        EXPECT_STREQ(e.what(), "How did we accept a ROOM command despite already being in a room?");
    }
    EXPECT_EQ(status("bob"), std::nullopt);
}

// end_session needs the id's own connection and an existing session. It removes both session
// entries and deletes the partner's record, returning the partner's connection for the caller to
// close, while the departing peer keeps its record.
TEST_F(RegistryTest, EndSessionRemovesBothSidesAndThePartnerRecord) {
    auto alice = add("alice");
    auto bob = add("bob");
    add("carol");
    registry_.pair_session("alice", "bob");

    EXPECT_FALSE(registry_.end_session("alice", bob)) << "not alice's connection";
    EXPECT_FALSE(registry_.end_session("carol", conns_["carol"])) << "not in a session";
    EXPECT_EQ(registry_.sessions().size(), 2u);

    const auto torn = registry_.end_session("alice", alice);
    ASSERT_TRUE(torn);
    EXPECT_EQ(torn->other_id, "bob");
    EXPECT_TRUE(torn->reverse_dropped);
    EXPECT_EQ(torn->closed_partner, bob);
    EXPECT_TRUE(registry_.sessions().empty());
    EXPECT_EQ(status("bob"), "<unregistered>");
    EXPECT_EQ(status("alice"), "session") << "the departing peer keeps its record until it is deleted";

    // The partner's record is already gone, so its own teardown finds nothing; alice's second call
    // finds no session left.
    EXPECT_FALSE(registry_.end_session("bob", bob)) << "the partner's own removal finds nothing";
    EXPECT_FALSE(registry_.end_session("alice", alice));
}

// With oneself there is one session entry and no other side, so nothing reverse is dropped and no
// partner is returned for closing; alice's record stays with her connection.
TEST_F(RegistryTest, EndSessionWithOneself) {
    auto alice = add("alice");
    registry_.pair_session("alice", "alice");
    EXPECT_EQ(registry_.sessions().size(), 1u);

    const auto torn = registry_.end_session("alice", alice);
    ASSERT_TRUE(torn);
    EXPECT_EQ(torn->other_id, "alice");
    EXPECT_FALSE(torn->reverse_dropped);
    EXPECT_EQ(torn->closed_partner, nullptr);
    EXPECT_TRUE(registry_.sessions().empty());
    EXPECT_EQ(registry_.find("alice")->ws, alice);
}

TEST_F(RegistryTest, LeaveIsByConnectionAndKeepsTheRoom) {
    auto alice = add("alice");
    add("bob");
    add("carol");
    for (const char* id : {"alice", "bob", "carol"}) registry_.join_room(id, "r");

    // Leaving needs the id's own connection and the room it is actually in; either mismatch leaves
    // the room's three members unchanged.
    EXPECT_FALSE(registry_.leave_room("alice", conns_["bob"], "r"));
    EXPECT_FALSE(registry_.leave_room("alice", alice, "other"));
    EXPECT_EQ(members("r").size(), 3u);

    // On success the members still in the room are returned, for the leave notices.
    const auto remaining = registry_.leave_room("alice", alice, "r");
    ASSERT_TRUE(remaining);
    EXPECT_EQ(ids(*remaining), (std::set<std::string>{"bob", "carol"}));
    EXPECT_EQ(members("r"), (std::set<std::string>{"bob", "carol"}));
    EXPECT_FALSE(registry_.leave_room("alice", alice, "r")) << "left already";

    for (const char* id : {"bob", "carol"}) {
        ASSERT_TRUE(registry_.leave_room(id, conns_[id], "r"));
        ASSERT_TRUE(registry_.unregister(id, conns_[id]));
    }
    // An empty set, not "<no room>": the room entry outlives its last member.
    EXPECT_EQ(members("r"), std::set<std::string>{}) << "a room entry is never deleted";
}

// is_member compares both id and connection, so a Member taken from a join's list matches, and the
// same id under a later connection does not.
TEST_F(RegistryTest, MembershipIsOfTheConnectionSeen) {
    add("alice");
    auto bob = add("bob");
    registry_.join_room("alice", "r");
    // bob's join returns alice, the only earlier member.
    const Member seen = registry_.join_room("bob", "r").front();
    const Member bob_seen{"bob", bob};
    EXPECT_TRUE(registry_.is_member("r", seen));
    EXPECT_TRUE(registry_.is_member("r", bob_seen));
    EXPECT_FALSE(registry_.is_member("other", bob_seen));

    // bob leaves and a new connection registers bob and joins the same room.
    ASSERT_TRUE(registry_.leave_room("bob", bob, "r"));
    ASSERT_TRUE(registry_.unregister("bob", bob));
    EXPECT_FALSE(registry_.is_member("r", bob_seen));
    add("bob");
    registry_.join_room("bob", "r");
    EXPECT_FALSE(registry_.is_member("r", bob_seen)) << "a later connection under the same id is someone else";
}

}  // namespace
