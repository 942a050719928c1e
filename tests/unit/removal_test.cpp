// Removal of a departed peer: its session and its partner, its room
// membership and the notices, its record, its close and its departure line.

#include "signalling_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fake::ConnPtr;
using fake::Harness;
using fake::what;

// The harness gives the n-th connection ('192.0.2.n', 40000 + n), so alice, made first, is at
// 40001 and bob at 40002.
const std::string alice_closed = "Connection to peer ('192.0.2.1', 40001) closed, exiting handler";
const std::string bob_closed = "Connection to peer ('192.0.2.2', 40002) closed, exiting handler";
const std::string alice_gone = "Disconnected from peer 'alice' at ('192.0.2.1', 40001)";

TEST(Removal, IdlePeer) {
    Harness h;
    auto alice = h.peer("alice");
    // Drops the registration lines so that only the removal's lines are compared.
    h.lines();
    alice->hang_up();
    h.settle();
    // An idle peer's removal writes just its close line and then its departure line, and the task
    // ends without an error.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{alice_closed, alice_gone}));
    EXPECT_TRUE(h.registry().peers().empty());
    EXPECT_FALSE(h.task_running(alice));
    EXPECT_EQ(h.task_failure(alice), nullptr);
}

TEST(Removal, SessionPartnerIsRemovedAndClosed) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    alice->push("SESSION bob");
    h.settle();
    // Drops the pairing's lines.
    h.lines();

    alice->hang_up();
    h.settle();

    // bob's close line comes only when his task notices the close, so it is found after "Closing
    // connection to bob" and taken out, leaving a fixed sequence for the rest.
    auto lines = h.lines();
    // bob's own task notices the close at some point after it was sent.
    const auto closing = std::find(lines.begin(), lines.end(), "Closing connection to bob");
    ASSERT_NE(closing, lines.end());
    const auto bob_line = std::find(closing, lines.end(), bob_closed);
    ASSERT_NE(bob_line, lines.end());
    lines.erase(bob_line);
    EXPECT_EQ(lines, (std::vector<std::string>{alice_closed, "Cleaned up alice session", "Also cleaned up bob session",
                                               "Closing connection to bob", alice_gone}));
    // The partner is closed with code 1000 and an empty reason.
    EXPECT_EQ(bob->close_frame, (std::pair<std::uint16_t, std::string>{1000, ""}));
    EXPECT_TRUE(bob->texts().empty()) << "the partner is only closed";
    EXPECT_FALSE(h.task_running(bob));
    EXPECT_TRUE(h.registry().peers().empty());
    EXPECT_TRUE(h.registry().sessions().empty());
}

TEST(Removal, SessionWithOneself) {
    Harness h;
    auto alice = h.peer("alice");
    alice->push("SESSION alice");
    h.settle();
    h.lines();
    alice->hang_up();
    h.settle();
    // A session with oneself writes one cleanup line, with no "Also cleaned up" for a partner.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{alice_closed, "Cleaned up alice session", alice_gone}));
    EXPECT_TRUE(h.registry().sessions().empty());
}

// Both tasks start removal in the same settle; the test requires one departure line and one
// session cleanup between them, and nothing left in the registry.
TEST(Removal, BothPartnersAtOnceWriteOneDeparture) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    alice->push("SESSION bob");
    h.settle();
    h.lines();
    alice->hang_up();
    bob->hang_up();
    h.settle();
    const auto lines = h.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Disconnected"); }),
        1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Cleaned up alice session") +
                  std::count(lines.begin(), lines.end(), "Cleaned up bob session"),
              1);
    EXPECT_TRUE(h.registry().peers().empty());
    EXPECT_TRUE(h.registry().sessions().empty());
}

TEST(Removal, RoomMembersAreToldAndTheRoomStays) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    // Each join is settled before the next, so alice joins first and bob and carol are already
    // members when she leaves.
    for (auto& c : {alice, bob, carol}) {
        c->push("ROOM r");
        h.settle();
    }
    // Clears the join notices and answers, so only the leave notices remain to compare.
    bob->sent.clear();
    carol->sent.clear();
    h.lines();

    alice->hang_up();
    h.settle();

    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.front(), alice_closed);
    EXPECT_EQ(lines.back(), alice_gone);
    // The two notice lines may come in either order; sorting the middle pair of the four lines
    // fixes it.
    std::sort(lines.begin() + 1, lines.end() - 1);
    EXPECT_EQ(lines[1], "room r: alice -> bob: ROOM_PEER_LEFT alice");
    EXPECT_EQ(lines[2], "room r: alice -> carol: ROOM_PEER_LEFT alice");
    EXPECT_EQ(bob->texts(), std::vector<std::string>{"ROOM_PEER_LEFT alice"});
    EXPECT_EQ(carol->texts(), std::vector<std::string>{"ROOM_PEER_LEFT alice"});
    // The room stays with its two remaining members.
    EXPECT_EQ(h.registry().rooms().at("r").size(), 2u);
}

TEST(Removal, LastMemberLeavesAnEmptyRoomBehind) {
    Harness h;
    auto alice = h.peer("alice");
    alice->push("ROOM r");
    h.settle();
    h.lines();
    alice->hang_up();
    h.settle();
    EXPECT_EQ(h.lines(), (std::vector<std::string>{alice_closed, alice_gone}));
    // The room entry remains, now empty, so a later joiner gets "ROOM_OK " with an empty list
    // after the space.
    ASSERT_EQ(h.registry().rooms().count("r"), 1u);
    EXPECT_TRUE(h.registry().rooms().at("r").empty());

    auto bob = h.peer("bob");
    bob->push("ROOM r");
    h.settle();
    EXPECT_EQ(bob->texts(), std::vector<std::string>{"ROOM_OK "});
}

TEST(Removal, LeaveWalkSkipsMembersThatLeftMeanwhile) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    for (auto& c : {alice, bob, carol}) {
        c->push("ROOM r");
        h.settle();
    }
    bob->sent.clear();
    carol->sent.clear();
    h.lines();
    // Whichever member alice's walk reaches first holds its notice open; the
    // other one leaves meanwhile.
    bob->hold_next_send();
    carol->hold_next_send();
    alice->hang_up();
    h.settle();
    const ConnPtr first = bob->sent.empty() ? carol : bob;
    const ConnPtr second = first == bob ? carol : bob;
    ASSERT_TRUE(second->sent.empty());
    // The second is released before hanging up so that its task can end.
    second->release();
    second->hang_up();
    h.settle();
    first->release();
    h.settle();

    const auto lines = h.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("room r: alice -> "); }),
              1)
        << "the second member had left when the walk came to it";
    EXPECT_EQ(lines.back(), alice_gone);
    // Only the first member is left, in the registry and in the room, and its task still runs.
    EXPECT_EQ(h.registry().peers().size(), 1u);
    EXPECT_EQ(h.registry().rooms().at("r").size(), 1u);
    EXPECT_TRUE(h.task_running(first));
    EXPECT_FALSE(h.task_running(alice));
    EXPECT_EQ(h.task_failure(alice), nullptr);
}

TEST(Removal, IsByConnection) {
    // bob's old connection, removed as alice's partner, ends after a new
    // connection has registered bob and paired with carol.
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    alice->push("SESSION bob");
    h.settle();
    // bob's old task ends only at wake() below, after bob2 has registered and paired with carol.
    bob->quiet_close = true;
    alice->hang_up();
    h.settle();

    auto bob2 = h.peer("bob");
    carol->push("SESSION bob");
    h.settle();
    h.lines();

    bob->wake();
    h.settle();
    // The old task writes only its close line: no cleanup or departure, since the record and
    // session under bob now belong to bob2.
    EXPECT_EQ(h.lines(), std::vector<std::string>{bob_closed});
    EXPECT_FALSE(h.task_running(bob));
    EXPECT_EQ(h.holder("bob"), bob2);
    // Both entries of the carol-bob2 session remain.
    EXPECT_EQ(h.registry().sessions().size(), 2u);
    EXPECT_FALSE(bob2->ended());
    EXPECT_FALSE(carol->ended());
}

// Whatever fails on the way, the departing peer's record is deleted, its
// connection closed and its departure written; the failure is raised after.
struct FailureCase {
    const char* name;
    // Each message is pushed by that peer and settled before the next.
    std::vector<std::pair<std::string, std::string>> setup;  // (peer, message)
    // Runs after setup. connections[0] is alice and connections[1] is bob, by the order peers are
    // made.
    std::function<void(Harness&)> inject;
};

class RemovalFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RemovalFailure, StillCompletes) {
    Harness h;
    std::map<std::string, ConnPtr> peers;
    for (const char* id : {"alice", "bob", "carol"}) peers[id] = h.peer(id);
    for (const auto& [id, text] : GetParam().setup) {
        peers[id]->push(text);
        h.settle();
    }
    GetParam().inject(h);
    h.lines();

    peers["alice"]->hang_up();
    h.settle();

    const auto lines = h.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), alice_gone);
    EXPECT_FALSE(h.registry().find("alice"));
    EXPECT_FALSE(h.task_running(peers["alice"]));
    // The injected error surfaces as the task's failure, after the removal has finished.
    EXPECT_EQ(what(h.task_failure(peers["alice"])), "injected failure");
    // Whatever failed, alice is in no room and in no session.
    for (const auto& [room, members] : h.registry().rooms()) EXPECT_FALSE(members.contains("alice"));
    EXPECT_FALSE(h.registry().sessions().contains("alice"));
}

void fail() { throw std::runtime_error("injected failure"); }

// bob's close fails as alice's session partner (bob called her); bob's send of alice's leave
// notice fails (alice joins last, so bob and carol both get one); or alice's own close fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalFailure,
    testing::Values(FailureCase{"partner_close_fails",
                                {{"bob", "SESSION alice"}},
                                [](Harness& h) { h.connections[1]->close_failure = fail; }},
                    FailureCase{"member_send_fails",
                                {{"bob", "ROOM r"}, {"carol", "ROOM r"}, {"alice", "ROOM r"}},
                                [](Harness& h) { h.connections[1]->send_failure = fail; }},
                    FailureCase{"own_close_fails", {}, [](Harness& h) { h.connections[0]->close_failure = fail; }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
