// The message loop over fake connections: every transition of a registered
// peer, the console lines of a session and of a room, and the orderings that
// hold when peers act at the same moment.

#include "signalling/protocol.hpp"
#include "signalling_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using fake::ConnPtr;
using fake::Harness;
using fake::what;

// One text message pushed by the named peer during setup.
struct Step {
    std::string peer;
    std::string text;
};

using Received = std::vector<std::pair<std::string, std::string>>;  // (peer, message)

// One case of alice's state machine: the setup, what alice sends, and what everyone is expected to
// see afterwards.
struct TransitionCase {
    const char* name;
    std::vector<Step> setup;  // alice, bob and carol are registered first
    std::string message;      // what alice sends then
    bool binary;
    std::vector<std::string> alice_gets;
    // Messages that bob and carol receive, listed bob's first and then carol's, each in arrival
    // order.
    Received others_get;
    std::string alice_after;  // "idle", "session", a room id, or "removed"
};

class Transition : public testing::TestWithParam<TransitionCase> {};

TEST_P(Transition, OfAlice) {
    const TransitionCase& c = GetParam();
    Harness h;
    std::map<std::string, ConnPtr> peers;
    for (const char* id : {"alice", "bob", "carol"}) peers[id] = h.peer(id);
    for (const Step& step : c.setup) {
        peers.at(step.peer)->push(step.text);
        h.settle();
    }
    // Replies produced during setup are cleared, so only the effects of alice's message are
    // compared.
    for (auto& [id, conn] : peers) conn->sent.clear();

    c.binary ? peers["alice"]->push_binary(c.message) : peers["alice"]->push(c.message);
    h.settle();

    EXPECT_EQ(peers["alice"]->texts(), c.alice_gets);
    Received others;
    for (const char* id : {"bob", "carol"})
        for (const std::string& m : peers[id]->texts()) others.emplace_back(id, m);
    EXPECT_EQ(others, c.others_get);
    EXPECT_FALSE(peers["bob"]->ended());
    EXPECT_FALSE(peers["carol"]->ended());

    const signalling::PeerRecord* alice = h.registry().find("alice");
    // A removed alice must have no record, and her connection must be closed with code 1000 and an
    // empty reason. Her task must have ended with a recorded failure.
    if (c.alice_after == "removed") {
        EXPECT_EQ(alice, nullptr);
        EXPECT_EQ(peers["alice"]->close_frame, (std::pair<std::uint16_t, std::string>{1000, ""}))
            << "the layer's default close";
        EXPECT_FALSE(h.task_running(peers["alice"]));
        EXPECT_NE(h.task_failure(peers["alice"]), nullptr);
        return;
    }
    ASSERT_NE(alice, nullptr);
    // A record without a status counts as idle.
    EXPECT_EQ(alice->status.value_or("idle"), c.alice_after);
    EXPECT_TRUE(h.task_running(peers["alice"]));
    // Outside the removed cases alice's connection is never closed and her task keeps running.
    EXPECT_EQ(peers["alice"]->closes, 0);
}

const std::vector<Step> alice_calls_bob{{"alice", "SESSION bob"}};
// carol sits in another room so that messages addressed to her fail with "not in the room".
const std::vector<Step> alice_and_bob_in_r{{"alice", "ROOM r"}, {"bob", "ROOM r"}, {"carol", "ROOM other"}};

// These cases rely on several parsing rules. The text after the first blank is taken verbatim as
// the id, so trailing blanks or a newline make a different id, and a newline is shown escaped in
// the error. "SESSIONxyz  bob" still calls bob, and "ROOM_PEER_MSG r2" joins room r2 while alice
// is idle. Lower-case "session" is refused as a room id, but "SESSION" is accepted. A missing
// argument, a server-only reply or binary data removes alice, while a leading blank or unknown
// text is ignored.
INSTANTIATE_TEST_SUITE_P(
    Idle, Transition,
    testing::Values(
        TransitionCase{
            "session_callee_unknown", {}, "SESSION nobody", false, {"ERROR peer 'nobody' not found"}, {}, "idle"},
        TransitionCase{
            "session_callee_trailing_blank", {}, "SESSION bob ", false, {"ERROR peer 'bob ' not found"}, {}, "idle"},
        TransitionCase{"session_callee_trailing_line_feed",
                       {},
                       "SESSION bob\n",
                       false,
                       {"ERROR peer 'bob\\n' not found"},
                       {},
                       "idle"},
        TransitionCase{"session_callee_in_session",
                       {{"bob", "SESSION carol"}},
                       "SESSION bob",
                       false,
                       {"ERROR peer 'bob' busy"},
                       {},
                       "idle"},
        TransitionCase{
            "session_callee_in_room", {{"bob", "ROOM r"}}, "SESSION bob", false, {"ERROR peer 'bob' busy"}, {}, "idle"},
        TransitionCase{"session_callee_idle", {}, "SESSION bob", false, {"SESSION_OK"}, {}, "session"},
        TransitionCase{"session_keyword_run_on", {}, "SESSIONxyz  bob", false, {"SESSION_OK"}, {}, "session"},
        TransitionCase{"session_with_oneself", {}, "SESSION alice", false, {"SESSION_OK"}, {}, "session"},
        TransitionCase{"room_id_session", {}, "ROOM session", false, {"ERROR invalid room id 'session'"}, {}, "idle"},
        TransitionCase{"room_id_two_words", {}, "ROOM r 1", false, {"ERROR invalid room id 'r 1'"}, {}, "idle"},
        TransitionCase{"room_id_trailing_blank", {}, "ROOM r ", false, {"ERROR invalid room id 'r '"}, {}, "idle"},
        TransitionCase{"room_id_upper_case_session", {}, "ROOM SESSION", false, {"ROOM_OK "}, {}, "SESSION"},
        TransitionCase{"room_new", {}, "ROOM r", false, {"ROOM_OK "}, {}, "r"},
        TransitionCase{"room_with_member",
                       {{"bob", "ROOM r"}},
                       "ROOM r",
                       false,
                       {"ROOM_OK bob"},
                       {{"bob", "ROOM_PEER_JOINED alice"}},
                       "r"},
        TransitionCase{"room_other_room_untouched", {{"bob", "ROOM r"}}, "ROOM s", false, {"ROOM_OK "}, {}, "s"},
        TransitionCase{"room_peer_msg_is_a_room_command", {}, "ROOM_PEER_MSG r2", false, {"ROOM_OK "}, {}, "r2"},
        TransitionCase{"session_without_id", {}, "SESSION", false, {}, {}, "removed"},
        TransitionCase{"session_ok_from_client", {}, "SESSION_OK", false, {}, {}, "removed"},
        TransitionCase{"room_with_blanks_only", {}, "ROOM   ", false, {}, {}, "removed"},
        TransitionCase{"room_peer_list_when_idle", {}, "ROOM_PEER_LIST", false, {}, {}, "removed"},
        TransitionCase{"leading_blank_is_ignored", {}, " SESSION bob", false, {}, {}, "idle"},
        TransitionCase{"unknown_text_is_ignored", {}, "hello there", false, {}, {}, "idle"},
        TransitionCase{"binary", {}, "SESSION bob", true, {}, {}, "removed"}),
    [](const auto& info) { return info.param.name; });

// Once paired, everything alice sends goes to her partner unchanged, command words and empty text
// included. Binary data stays binary. The expected "<binary>" prefix adds 8 bytes to the 2 sent,
// giving 10. In a session with herself, alice receives her own text.
INSTANTIATE_TEST_SUITE_P(
    InSession, Transition,
    testing::Values(
        TransitionCase{"text_relayed", alice_calls_bob, "offer", false, {}, {{"bob", "offer"}}, "session"},
        TransitionCase{
            "commands_relayed", alice_calls_bob, "SESSION carol", false, {}, {{"bob", "SESSION carol"}}, "session"},
        TransitionCase{"room_command_relayed", alice_calls_bob, "ROOM r", false, {}, {{"bob", "ROOM r"}}, "session"},
        TransitionCase{"empty_text_relayed", alice_calls_bob, "", false, {}, {{"bob", ""}}, "session"},
        TransitionCase{"binary_relayed",
                       alice_calls_bob,
                       std::string("\0\xff", 2),
                       true,
                       {},
                       {{"bob", std::string("<binary>\0\xff", 10)}},
                       "session"},
        TransitionCase{
            "callee_relays", {{"bob", "SESSION alice"}}, "answer", false, {}, {{"bob", "answer"}}, "session"},
        TransitionCase{"with_oneself", {{"alice", "SESSION alice"}}, "echo", false, {"echo"}, {}, "session"}),
    [](const auto& info) { return info.param.name; });

// In a room, ROOM_PEER_MSG drops blanks before the target and before the payload. The payload's
// inner and trailing blanks are kept, and the target's name is replaced by the sender's.
// ROOM_PEER_LIST must match exactly. A missing payload or binary data removes alice, and bob is
// told she left.
INSTANTIATE_TEST_SUITE_P(
    InRoom, Transition,
    testing::Values(
        TransitionCase{"peer_msg",
                       alice_and_bob_in_r,
                       "ROOM_PEER_MSG bob hello  world  ",
                       false,
                       {},
                       {{"bob", "ROOM_PEER_MSG alice hello  world  "}},
                       "r"},
        TransitionCase{"peer_msg_leading_blanks_dropped",
                       alice_and_bob_in_r,
                       "ROOM_PEER_MSG  bob \t x",
                       false,
                       {},
                       {{"bob", "ROOM_PEER_MSG alice x"}},
                       "r"},
        TransitionCase{"peer_msg_to_oneself",
                       alice_and_bob_in_r,
                       "ROOM_PEER_MSG alice x",
                       false,
                       {"ROOM_PEER_MSG alice x"},
                       {},
                       "r"},
        TransitionCase{"peer_msg_other_room",
                       alice_and_bob_in_r,
                       "ROOM_PEER_MSG carol x",
                       false,
                       {"ERROR peer 'carol' is not in the room"},
                       {},
                       "r"},
        TransitionCase{"peer_msg_idle_target",
                       {{"alice", "ROOM r"}},
                       "ROOM_PEER_MSG bob x",
                       false,
                       {"ERROR peer 'bob' is not in the room"},
                       {},
                       "r"},
        TransitionCase{"peer_msg_target_in_session",
                       {{"alice", "ROOM r"}, {"bob", "SESSION carol"}},
                       "ROOM_PEER_MSG bob x",
                       false,
                       {"ERROR peer 'bob' is not in the room"},
                       {},
                       "r"},
        TransitionCase{"peer_msg_unknown_target",
                       alice_and_bob_in_r,
                       "ROOM_PEER_MSG nobody x",
                       false,
                       {"ERROR peer 'nobody' not found"},
                       {},
                       "r"},
        TransitionCase{"peer_msg_without_payload",
                       alice_and_bob_in_r,
                       "ROOM_PEER_MSG bob",
                       false,
                       {},
                       {{"bob", "ROOM_PEER_LEFT alice"}},
                       "removed"},
        TransitionCase{"peer_list", alice_and_bob_in_r, "ROOM_PEER_LIST", false, {"ROOM_PEER_LIST bob"}, {}, "r"},
        TransitionCase{"peer_list_alone", {{"alice", "ROOM r"}}, "ROOM_PEER_LIST", false, {"ROOM_PEER_LIST "}, {}, "r"},
        TransitionCase{"peer_list_trailing_blank",
                       alice_and_bob_in_r,
                       "ROOM_PEER_LIST ",
                       false,
                       {"ERROR invalid msg, already in room"},
                       {},
                       "r"},
        TransitionCase{
            "room_command", alice_and_bob_in_r, "ROOM s", false, {"ERROR invalid msg, already in room"}, {}, "r"},
        TransitionCase{"session_command",
                       alice_and_bob_in_r,
                       "SESSION carol",
                       false,
                       {"ERROR invalid msg, already in room"},
                       {},
                       "r"},
        TransitionCase{"other_text", alice_and_bob_in_r, "hi", false, {"ERROR invalid msg, already in room"}, {}, "r"},
        TransitionCase{
            "binary", alice_and_bob_in_r, "ROOM_PEER_LIST", true, {}, {{"bob", "ROOM_PEER_LEFT alice"}}, "removed"}),
    [](const auto& info) { return info.param.name; });

TEST(Dispatch, RoomJoinNotifiesEveryMemberAfterTheList) {
    Harness h;
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    auto alice = h.peer("alice");
    bob->push("ROOM r1");
    h.settle();
    carol->push("ROOM r1");
    h.settle();
    bob->sent.clear();
    h.lines();

    alice->push("ROOM r1");
    h.settle();

    ASSERT_EQ(alice->texts().size(), 1u);
    const std::string list = alice->texts()[0];
    EXPECT_TRUE(list == "ROOM_OK bob carol" || list == "ROOM_OK carol bob") << list;
    EXPECT_EQ(bob->texts(), std::vector<std::string>{"ROOM_PEER_JOINED alice"});
    // carol joined after bob, so she first received her own "ROOM_OK bob".
    EXPECT_EQ(carol->texts(), (std::vector<std::string>{"ROOM_OK bob", "ROOM_PEER_JOINED alice"}));

    // The notices go in the order of the list.
    const std::string first = list.substr(8, list.find(' ', 8) - 8);
    const std::string second = first == "bob" ? "carol" : "bob";
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             "'alice' command 'ROOM r1'",
                             "room r1: alice -> " + first + ": ROOM_PEER_JOINED alice",
                             "room r1: alice -> " + second + ": ROOM_PEER_JOINED alice",
                         }));
}

TEST(Dispatch, ConsoleLinesOfASession) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    h.lines();

    alice->push("SESSION bob");
    h.settle();
    alice->push("offer");
    h.settle();
    bob->push_binary(std::string("\x01'", 2));
    h.settle();
    alice->push("hi");
    h.settle();

    // The session line is printed once, after the command line. Binary from bob is shown as
    // b"\x01'", in double quotes because the bytes contain a single quote.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             "'alice' command 'SESSION bob'",
                             "Session from 'alice' (('192.0.2.1', 40001)) to 'bob' (('192.0.2.2', 40002))",
                             "alice -> bob: offer",
                             "bob -> alice: b\"\\x01'\"",
                             "alice -> bob: hi",
                         }));
    EXPECT_EQ(bob->texts(), (std::vector<std::string>{"offer", "hi"})) << "the callee is told nothing else";
    // The binary relay arrives as alice's second message, marked binary.
    EXPECT_EQ(alice->texts(), (std::vector<std::string>{"SESSION_OK", "<binary>\x01'"}));
    EXPECT_TRUE(alice->sent[1].binary);
}

TEST(Dispatch, ConsoleLinesOfRoomCommands) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    alice->push("ROOM r");
    h.settle();
    bob->push("ROOM r");
    h.settle();
    h.lines();

    alice->push("ROOM_PEER_MSG bob a  b ");
    h.settle();
    alice->push("ROOM_PEER_LIST");
    h.settle();
    alice->push("nonsense");
    h.settle();
    bob->push("SESSION alice");
    h.settle();

    // The refused "nonsense" and bob's "SESSION alice" from inside a room produce no console line
    // here. Only the relayed message and the list are logged.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             "room r: alice -> bob: ROOM_PEER_MSG alice a  b ",
                             "room r: -> alice: ROOM_PEER_LIST bob",
                         }));
}

TEST(Dispatch, IdleLinesForIgnoredAndRefusedCommands) {
    Harness h;
    auto alice = h.peer("alice");
    h.lines();
    alice->push("what's this\n");
    alice->push("SESSION bob\n");
    alice->push("ROOM session");
    h.settle();
    // Ignored text is logged in double quotes and accepted commands in single quotes, with the
    // newline shown escaped in both.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             "Ignoring unknown message \"what's this\\n\" from 'alice'",
                             "'alice' command 'SESSION bob\\n'",
                             "'alice' command 'ROOM session'",
                         }));
    EXPECT_EQ(alice->texts(),
              (std::vector<std::string>{"ERROR peer 'bob\\n' not found", "ERROR invalid room id 'session'"}));
}

// --- peers acting at the same moment -----------------------------------

TEST(DispatchConcurrency, SessionOkReachesTheCallerBeforeTheCalleesFirstMessage) {
    // alice's "SESSION_OK" is queued but not written when bob's first message arrives. It must
    // still come first, and the session line must be the last console line once it has gone.
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    alice->hold_next_send();  // "SESSION_OK" queued but not yet written
    alice->push("SESSION bob");
    h.settle();

    bob->push("offer from the callee");
    h.settle();
    EXPECT_EQ(alice->texts(), (std::vector<std::string>{"SESSION_OK", "offer from the callee"}));

    alice->release();
    h.settle();
    EXPECT_EQ(h.lines().back(), "Session from 'alice' (('192.0.2.1', 40001)) to 'bob' (('192.0.2.2', 40002))");
}

TEST(DispatchConcurrency, CalleeIsNeverPairedTwice) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    alice->hold_next_send();
    alice->push("SESSION carol");
    h.settle();
    bob->push("SESSION carol");
    h.settle();

    // alice's claim on carol has landed even though her reply is held, so bob finds carol busy.
    EXPECT_EQ(bob->texts(), std::vector<std::string>{"ERROR peer 'carol' busy"});
    alice->release();
    h.settle();
    const auto& sessions = h.registry().sessions();
    // Two entries, one for each direction of the single alice–carol pairing.
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.at("alice"), "carol");
    EXPECT_EQ(sessions.at("carol"), "alice");
    EXPECT_EQ(h.status("bob"), "idle");
}

TEST(DispatchConcurrency, NamedCalleeCannotAlsoJoinARoom) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    alice->hold_next_send();
    alice->push("SESSION bob");
    h.settle();
    bob->push("ROOM r");  // bob is in the session already
    h.settle();

    EXPECT_EQ(h.status("bob"), "session");
    EXPECT_TRUE(h.registry().rooms().empty());
    // Because bob is already paired, his "ROOM r" is relayed to alice as session text and no room
    // is created.
    EXPECT_EQ(alice->texts(), (std::vector<std::string>{"SESSION_OK", "ROOM r"}));
    EXPECT_TRUE(bob->texts().empty());

    // And a peer in a room cannot be named as callee.
    auto carol = h.peer("carol");
    auto dave = h.peer("dave");
    carol->hold_next_send();
    carol->push("ROOM s");
    h.settle();
    dave->push("SESSION carol");
    h.settle();
    EXPECT_EQ(dave->texts(), std::vector<std::string>{"ERROR peer 'carol' busy"});
    // The reverse holds too: carol's join has landed while her reply is held, so dave finds her
    // busy.
    EXPECT_EQ(h.status("carol"), "s");
}

TEST(DispatchConcurrency, SimultaneousJoinsLearnOfEachOtherExactlyOnce) {
    // Every order of holding one joiner's "ROOM_OK": each pair learns of each
    // other exactly once, and nobody is disconnected.
    const std::vector<std::string> ids{"p1", "p2", "p3", "p4"};
    // held == -1 is the round in which nothing is held. The other four rounds each delay one
    // joiner's "ROOM_OK" while all four joins are pushed before any settle.
    for (int held = -1; held < static_cast<int>(ids.size()); ++held) {
        SCOPED_TRACE("held: " + std::to_string(held));
        Harness h;
        std::map<std::string, ConnPtr> peers;
        for (const auto& id : ids) peers[id] = h.peer(id);
        if (held >= 0) peers[ids[held]]->hold_next_send();
        for (const auto& id : ids) peers[id]->push("ROOM r");
        h.settle();
        if (held >= 0) peers[ids[held]]->release();
        h.settle();

        std::multiset<std::pair<std::string, std::string>> expected;
        for (const auto& a : ids)
            for (const auto& b : ids)
                if (a != b) expected.emplace(a, b);
        EXPECT_EQ(acquaintances(peers), expected);
        for (const auto& [id, conn] : peers) {
            EXPECT_FALSE(conn->ended()) << id;
            EXPECT_EQ(h.status(id), "r");
        }
        EXPECT_EQ(h.registry().rooms().at("r").size(), ids.size());
    }
}

TEST(DispatchConcurrency, JoinWalkSkipsMembersThatLeftMeanwhile) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    bob->push("ROOM r");
    carol->push("ROOM r");
    h.settle();
    bob->sent.clear();

    alice->hold_next_send();
    alice->push("ROOM r");
    h.settle();
    ASSERT_EQ(alice->texts().size(), 1u);

    // While alice's "ROOM_OK" is on its way, carol leaves and a new connection
    // registers carol and joins r (it finds alice in its own list).
    carol->hang_up();
    h.settle();
    auto carol2 = h.peer("carol");
    carol2->push("ROOM r");
    h.settle();
    ASSERT_EQ(carol2->texts().size(), 1u);
    EXPECT_TRUE(carol2->texts()[0] == "ROOM_OK alice bob" || carol2->texts()[0] == "ROOM_OK bob alice");
    h.lines();

    alice->release();
    h.settle();
    EXPECT_EQ(bob->texts(),
              (std::vector<std::string>{"ROOM_PEER_LEFT carol", "ROOM_PEER_JOINED carol", "ROOM_PEER_JOINED alice"}));
    EXPECT_EQ(carol2->texts().size(), 1u) << "told of alice once, by its list";
    EXPECT_EQ(alice->texts().back(), "ROOM_PEER_JOINED carol");
    // alice's walk skips the departed carol and does not notify carol2, who already saw alice in
    // her list, so bob gets the only notice.
    EXPECT_EQ(h.lines(), std::vector<std::string>{"room r: alice -> bob: ROOM_PEER_JOINED alice"});
    EXPECT_TRUE(h.task_running(alice));
}

// --- sends to peers whose connection has ended ---------------------------

TEST(DispatchConcurrency, SendToAnEndedPeerNeverEndsTheSender) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    auto dave = h.peer("dave");
    alice->push("SESSION bob");
    carol->push("ROOM r");
    dave->push("ROOM r");
    h.settle();
    for (auto& c : {alice, bob, carol, dave}) c->sent.clear();

    // Their tasks have not noticed yet; every send to them fails at once.
    bob->break_link();
    dave->break_link();

    alice->push("relayed into the void");
    carol->push("ROOM_PEER_MSG dave lost");
    h.settle();
    auto erin = h.peer("erin");
    erin->push("ROOM r");  // notice to dave dropped
    h.settle();

    for (auto& c : {alice, carol, erin}) {
        EXPECT_TRUE(h.task_running(c));
        EXPECT_FALSE(c->ended());
    }
    alice->push("still here");
    carol->push("ROOM_PEER_LIST");
    h.settle();
    EXPECT_TRUE(h.task_running(alice));
    ASSERT_EQ(carol->texts().size(), 2u);
    EXPECT_EQ(carol->texts()[0], "ROOM_PEER_JOINED erin");
    // carol's list still starts "ROOM_PEER_LIST ", since dave has not yet been removed.
    EXPECT_TRUE(carol->texts()[1].starts_with("ROOM_PEER_LIST "));

    // Now their own tasks notice and remove them: dave's departure is told to
    // the others, bob's ends the session with alice.
    bob->wake();
    dave->wake();
    h.settle();
    EXPECT_EQ(carol->texts().back(), "ROOM_PEER_LEFT dave");
    EXPECT_EQ(erin->texts().back(), "ROOM_PEER_LEFT dave");
    EXPECT_TRUE(alice->ended()) << "a departing session partner closes the other side";
    // Of the five peers, bob and dave were removed and alice's connection was closed by her
    // departing partner, which leaves carol and erin.
    EXPECT_EQ(h.registry().peers().size(), 2u);
}

TEST(DispatchConcurrency, ConnectionRemovedAsPartnerDoesNotActForANewcomer) {
    Harness h;
    auto alice = h.peer("alice");
    auto bob = h.peer("bob");
    auto carol = h.peer("carol");
    alice->push("SESSION bob");
    h.settle();

    // alice leaves: bob's record goes and bob is closed, but bob's task has
    // not run yet and still has a message to handle.
    bob->quiet_close = true;
    alice->hang_up();
    h.settle();
    ASSERT_TRUE(bob->ended());
    EXPECT_FALSE(h.registry().find("bob"));

    auto bob2 = h.peer("bob");
    bob2->push("ROOM r");
    h.settle();
    carol->push("ROOM r");
    h.settle();
    bob2->sent.clear();
    h.lines();

    bob->push("ROOM_PEER_MSG carol from the old connection");
    // The old connection's message is queued before its task wakes, so it handles a message for an
    // id that now belongs to bob2.
    bob->wake();
    h.settle();

    EXPECT_FALSE(h.task_running(bob));
    // The old task must fail with this error. bob2's record, room membership and connection must
    // be left exactly as they were, and no message or console line may result.
    EXPECT_EQ(what(h.task_failure(bob)), "peer 'bob' at ('192.0.2.2', 40002) is no longer registered");
    EXPECT_EQ(h.holder("bob"), bob2);
    EXPECT_EQ(h.status("bob"), "r");
    EXPECT_EQ(h.registry().rooms().at("r").size(), 2u);
    EXPECT_TRUE(bob2->texts().empty());
    EXPECT_EQ(carol->texts(), std::vector<std::string>{"ROOM_OK bob"});
    EXPECT_FALSE(bob2->ended());
    EXPECT_TRUE(h.lines().empty()) << "no removal lines for the old connection";
}

}  // namespace
