// Removal of departed peers through the real binary: a session partner is
// closed by the server, room members are told, the console shows one
// departure per removal, and every id can be registered again afterwards.

#include "signalling_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;

// Each connection task writes this line when its connection ends. Once both alice's and bob's have
// appeared, every removal line is already out.
std::string exiting(const WsClient& client) {
    return "Connection to peer " + address_of(client) + " closed, exiting handler";
}

// The lines after the last one equal to `from`, without the exit lines of
// connection tasks, whose place among the removal lines varies.
std::vector<std::string> lines_after(ServerProcess& server, const std::string& from) {
    // The stdout lines are read once, so lines written after this call are not included.
    const auto lines = server.stdout_lines();
    // The search runs from the back, so the last occurrence counts. If `from` is absent, at is
    // rend and at.base() is begin, so every line is kept.
    const auto at = std::find(lines.rbegin(), lines.rend(), from);
    std::vector<std::string> after;
    // at.base() points just past the match, so `from` itself is left out.
    for (auto it = at.base(); it != lines.end(); ++it)
        if (!it->starts_with("Connection to peer ")) after.push_back(*it);
    return after;
}

// How the session ends: alice closes with a handshake, alice drops the connection, alice drops it
// with close_abruptly(true), or both drop together.
enum class Leaving { alice_closes, alice_drops, alice_resets, both_drop };

// One parameter of the session removal suite; name becomes the test name.
struct SessionRemoval {
    const char* name;
    Leaving leaving;
};

// Prints only the case name in failure output.
void PrintTo(const SessionRemoval& c, std::ostream* out) { *out << c.name; }

// Has no state of its own; each case starts its own server.
class SignallingSessionRemoval : public testing::TestWithParam<SessionRemoval> {};

// Tests that a departure in a session ends the other side, writes exactly one set of removal
// lines, and frees both ids.
TEST_P(SignallingSessionRemoval, PartnerIsClosedAndBothIdsAreFreeAgain) {
    auto server = ServerProcess::start_listening();
    auto alice = register_peer(*server, "alice");
    auto bob = register_peer(*server, "bob");
    alice->send_text("SESSION bob");
    ASSERT_EQ(alice->recv_text(), "SESSION_OK");
    // The relayed offer also writes "alice -> bob: offer", the line from which the removal lines
    // are taken.
    alice->send_text("offer");
    ASSERT_EQ(bob->recv_text(), "offer");

    const Leaving leaving = GetParam().leaving;
    switch (leaving) {
    case Leaving::alice_closes: alice->close(); break;
    case Leaving::alice_drops: alice->close_abruptly(); break;
    case Leaving::alice_resets: alice->close_abruptly(true); break;
    case Leaving::both_drop:
        alice->close_abruptly();
        bob->close_abruptly();
        break;
    }
    // When both drop, bob closed his side himself, so there is no close from the server to wait
    // for.
    if (leaving != Leaving::both_drop) {
        const CloseInfo info = bob->wait_closed();
        // The partner's close is not a handshake refusal, and no message may precede it.
        EXPECT_NE(info.code, 1002) << info;
        EXPECT_THROW(bob->recv(std::chrono::milliseconds(0)), ConnectionEnded) << "bob was sent a message";
    }

    // Once both tasks have seen their connection end, all removal lines are out.
    ASSERT_TRUE(wait_for_lines(*server, {exiting(*alice), exiting(*bob)}));
    // At least one departure line must be out before the removal lines are compared.
    ASSERT_TRUE(server->wait_for_stdout_line(starts_with("Disconnected from peer ")));
    // Expected removal lines in order: the departing peer's session, the partner's, the partner's
    // close, then the departure with the departed client's address.
    auto removal_lines = [&](const std::string& gone, const WsClient& gone_client, const std::string& partner) {
        return std::vector<std::string>{
            "Cleaned up " + gone + " session",
            "Also cleaned up " + partner + " session",
            "Closing connection to " + partner,
            departure_line(gone, gone_client),
        };
    };
    // The connection-exit lines are filtered out, so only the four removal lines should follow the
    // offer.
    const auto removal = lines_after(*server, "alice -> bob: offer");
    // With both dropped, the first task to run removes both peers and the second writes nothing,
    // so either peer may be the one named as gone.
    if (leaving == Leaving::both_drop) {
        // Whichever task runs first removes both; the other finds nothing.
        EXPECT_TRUE(removal == removal_lines("alice", *alice, "bob") || removal == removal_lines("bob", *bob, "alice"))
            << testing::PrintToString(removal);
    } else {
        EXPECT_EQ(removal, removal_lines("alice", *alice, "bob"));
    }

    // Both ids register again, and a session in the other direction relays, proving both were
    // freed.
    auto new_alice = register_peer(*server, "alice");
    auto new_bob = register_peer(*server, "bob");
    new_bob->send_text("SESSION alice");
    EXPECT_EQ(new_bob->recv_text(), "SESSION_OK");
    new_bob->send_text("offer again");
    EXPECT_EQ(new_alice->recv_text(), "offer again");
}

INSTANTIATE_TEST_SUITE_P(Signalling, SignallingSessionRemoval,
                         testing::Values(SessionRemoval{"alice_closes", Leaving::alice_closes},
                                         SessionRemoval{"alice_drops", Leaving::alice_drops},
                                         SessionRemoval{"alice_resets", Leaving::alice_resets},
                                         SessionRemoval{"both_drop_at_once", Leaving::both_drop}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tests that a departing member is announced to the others, the room survives even when empty, and
// every id can be taken again.
TEST(SignallingRoomRemoval, MembersAreToldAndTheRoomAndIdsLiveOn) {
    auto server = ServerProcess::start_listening();
    auto alice = register_peer(*server, "alice");
    auto bob = register_peer(*server, "bob");
    auto carol = register_peer(*server, "carol");
    bob->send_text("ROOM r1");
    ASSERT_EQ(bob->recv_text(), "ROOM_OK ");
    carol->send_text("ROOM r1");
    ASSERT_EQ(carol->recv_text(), "ROOM_OK bob");
    ASSERT_EQ(bob->recv_text(), "ROOM_PEER_JOINED carol");
    alice->send_text("ROOM r1");
    // The order of the ROOM_OK list is not fixed, so it is compared as a multiset.
    ASSERT_EQ(as_multiset(list_after("ROOM_OK", alice->recv_text())), as_multiset({"bob", "carol"}));
    ASSERT_EQ(bob->recv_text(), "ROOM_PEER_JOINED alice");
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_JOINED alice");

    // Each remaining member is told once, and the console shows one notice per member followed by
    // one departure.
    alice->close_abruptly();
    EXPECT_EQ(bob->recv_text(), "ROOM_PEER_LEFT alice");
    EXPECT_EQ(carol->recv_text(), "ROOM_PEER_LEFT alice");
    ASSERT_TRUE(server->wait_for_stdout_line(departure_line("alice", *alice)));
    // One line per remaining member, in the set's order, then the departure.
    const auto removal = lines_after(*server, exiting(*alice));
    // Exactly two notices plus the departure; the pair is compared as a set because their order
    // follows the room's set, not the join order.
    ASSERT_EQ(removal.size(), 3u) << testing::PrintToString(removal);
    EXPECT_EQ(std::set<std::string>(removal.begin(), removal.begin() + 2),
              (std::set<std::string>{"room r1: alice -> bob: ROOM_PEER_LEFT alice",
                                     "room r1: alice -> carol: ROOM_PEER_LEFT alice"}));
    EXPECT_EQ(removal[2], departure_line("alice", *alice));

    // alice is gone from the room's list; carol remains.
    bob->send_text("ROOM_PEER_LIST");
    EXPECT_EQ(bob->recv_text(), "ROOM_PEER_LIST carol");

    // The id and the room are there to be taken again.
    alice = register_peer(*server, "alice");
    // The room kept bob and carol, so the new alice sees both and both are told.
    alice->send_text("ROOM r1");
    EXPECT_EQ(as_multiset(list_after("ROOM_OK", alice->recv_text())), as_multiset({"bob", "carol"}));
    EXPECT_EQ(bob->recv_text(), "ROOM_PEER_JOINED alice");
    EXPECT_EQ(carol->recv_text(), "ROOM_PEER_JOINED alice");

    // Everybody leaves at once: the room stays, empty, and every id is free.
    for (auto* client : {alice.get(), bob.get(), carol.get()}) client->close_abruptly();
    // Waiting for all three departures ensures the room is empty before any id is reused.
    ASSERT_TRUE(wait_for_lines(
        *server, {departure_line("alice", *alice), departure_line("bob", *bob), departure_line("carol", *carol)}));
    // One id at a time: "ROOM_OK " with an empty list shows the room is empty, and waiting for
    // each departure keeps the next joiner alone in it.
    for (const char* id : {"alice", "bob", "carol"}) {
        auto again = register_peer(*server, id);
        again->send_text("ROOM r1");
        EXPECT_EQ(again->recv_text(), "ROOM_OK ") << id;
        again->close_abruptly();
        ASSERT_TRUE(server->wait_for_stdout_line(departure_line(id, *again)));
    }
}

}  // namespace
