// Every transition of the signalling protocol, through the real binary: alice
// starts in one state among registered bystanders, sends one message, and the
// test checks what each peer receives, how alice's connection ends if it does,
// and, by a probe, the state everybody is in afterwards.
//
// The probe is "SESSION nobody": an idle peer gets "not found", a peer in a
// room "already in room", a peer in a session has it relayed to its partner.
// Since each peer's messages are handled in order, the probe's answer must be
// the next message its receiver gets, which also proves nothing else came.

#include "signalling_peers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;

// The five peers of every case, also the keys of the fixture's client map: alice is the one whose
// message is tested, and the other four are registered by SetUp before her.
enum class Who { alice, bob, carol, dave, erin };

// Gives the id each peer registers under and the name used in trace and error texts; the "?"
// return is reached only for a value outside the five enumerators.
const char* name_of(Who who) {
    switch (who) {
    case Who::alice: return "alice";
    case Who::bob: return "bob";
    case Who::carol: return "carol";
    case Who::dave: return "dave";
    case Who::erin: return "erin";
    }
    return "?";
}

// alice's state before the message. Around her: bob (idle, or her partner,
// or with her in room r1), carol idle, dave alone in room r2, erin in a
// session with herself.
enum class Start { before_hello, idle, in_session, in_self_session, in_room, alone_in_room };

// A state after the message; the last three are ways the connection ended.
enum class State { idle, in_session, in_self_session, in_room, ended, invalid_protocol, invalid_peer_uid };

// These three states mean alice's connection is gone, so expect_state waits for the close instead
// of sending a probe, and bob_after treats a closed alice in a session as ending bob too.
bool is_closed(State state) {
    return state == State::ended || state == State::invalid_protocol || state == State::invalid_peer_uid;
}

// With close, alice starts the close handshake and the case's message text goes unused, which is
// why those cases give "".
enum class Send { text, binary, close };

// One message a receiver must get next; binary is compared with the received frame's kind, so a
// text with the right bytes still fails where a binary frame is expected.
struct Delivery {
    Who to;
    std::string data;
    bool binary = false;
};

// One parameter of the suite. Its name becomes the test name through PrintTo and the name
// generator, so it must stay unique within its suite and hold only letters, digits and
// underscores.
struct Transition {
    const char* name;
    Start start;
    Send kind;
    std::string message;
    std::vector<Delivery> deliveries;  // in order for each receiver
    State alice_after;
};

// Prints only the case name, so failure output does not dump the struct with its raw message
// bytes.
void PrintTo(const Transition& t, std::ostream* out) { *out << t.name; }

// No peer ever registers "nobody", so an idle peer is always told it is not found, while a peer in
// a session has the probe relayed like any other text.
const std::string probe = "SESSION nobody";
// The reply an in-room peer gets for ROOM, SESSION and a ROOM_PEER_LIST with a trailing blank, and
// also the probe's answer in a room.
const std::string already_in_room = "ERROR invalid msg, already in room";

class SignallingTransition : public testing::TestWithParam<Transition> {
protected:
    // Bystanders are registered first, so "HELLO carol" from alice meets an id that is already
    // taken, and bob starts idle until the start state moves him.
    void SetUp() override {
        server = ServerProcess::start_listening();
        for (Who who : {Who::carol, Who::dave, Who::erin, Who::bob})
            clients[who] = register_peer(*server, name_of(who));
        // dave alone in r2 is both a busy callee and a target outside alice's room r1.
        command(Who::dave, "ROOM r2", "ROOM_OK ");
        // erin in a session with herself is a second kind of busy callee; her probe comes back to
        // her.
        command(Who::erin, "SESSION erin", "SESSION_OK");

        const Start start = GetParam().start;
        // alice is connected but silent, so the case's message is her first one.
        if (start == Start::before_hello) {
            clients[Who::alice] = connect_to(*server);
            return;
        }
        clients[Who::alice] = register_peer(*server, "alice");
        switch (start) {
        // bob is told nothing of the session, so there is nothing to read from him here.
        case Start::in_session: command(Who::alice, "SESSION bob", "SESSION_OK"); break;
        case Start::in_self_session: command(Who::alice, "SESSION alice", "SESSION_OK"); break;
        case Start::in_room:
            // bob joins first and gets an empty list. Then alice's ROOM_OK names bob, and bob's
            // join notice is read here so the case's deliveries start from a clean queue.
            command(Who::bob, "ROOM r1", "ROOM_OK ");
            command(Who::alice, "ROOM r1", "ROOM_OK bob");
            expect_text(*clients[Who::bob], "ROOM_PEER_JOINED alice", "bob told of alice joining");
            break;
        // alice is alone in r1 and bob stays idle; bob_after's default branch depends on that.
        case Start::alone_in_room: command(Who::alice, "ROOM r1", "ROOM_OK "); break;
        default: break;
        }
    }

    // Throws std::runtime_error when the next message differs, which fails SetUp with the sender
    // and text named.
    void command(Who who, const std::string& text, const std::string& reply) {
        clients[who]->send_text(text);
        expect_text(*clients[who], reply, std::string(name_of(who)) + " sending '" + text + "'");
    }

    // bob's state follows from alice's: named as her callee, or closed with her session.
    State bob_after() const {
        const Transition& t = GetParam();
        // Examples: idle with "SESSION bob" leaves alice in_session, so bob is in_session too;
        // idle with "SESSION erin" leaves both idle; in_session with close gives ended for both;
        // in_room keeps bob in r1 whatever alice does. The default covers in_self_session and
        // alone_in_room, where bob was never touched.
        switch (t.start) {
        case Start::before_hello:
        case Start::idle: return t.alice_after == State::in_session ? State::in_session : State::idle;
        case Start::in_session: return is_closed(t.alice_after) ? State::ended : State::in_session;
        case Start::in_room: return State::in_room;
        default: return State::idle;
        }
    }

    void expect_state(Who who, State state) {
        SCOPED_TRACE(std::string("probing ") + name_of(who));
        WsClient& client = *clients[who];
        // A closed peer cannot be probed, so its close frame is checked instead.
        if (is_closed(state)) {
            const CloseInfo info = client.wait_closed();
            if (state == State::ended) {
                // No handshake refusal: the connection just ends.
                EXPECT_NE(info.code, 1002) << info;
                EXPECT_EQ(info.reason, "");
            } else {
                const char* reason = state == State::invalid_protocol ? "invalid protocol" : "invalid peer uid";
                EXPECT_EQ(info, (CloseInfo{1002, reason}));
            }
            // A zero-timeout receive must report the end at once, which proves no unread message
            // was queued before the close.
            EXPECT_THROW(client.recv(std::chrono::milliseconds(0)), ConnectionEnded) << "a message before the end";
            return;
        }
        // The probe is sent from the peer itself, and its answer is read from whoever should get
        // it; it must be the next message there.
        client.send_text(probe);
        switch (state) {
        case State::idle: EXPECT_EQ(client.recv_text(), "ERROR peer 'nobody' not found"); break;
        case State::in_room: EXPECT_EQ(client.recv_text(), already_in_room); break;
        case State::in_self_session: EXPECT_EQ(client.recv_text(), probe); break;
        case State::in_session:
            // alice's partner is bob and bob's is alice. Because alice is probed first, her
            // relayed probe reaches bob before bob's own probe goes back to her.
            EXPECT_EQ(clients[who == Who::alice ? Who::bob : Who::alice]->recv_text(), probe);
            break;
        // Closed states returned above, so nothing is left to read here.
        default: break;
        }
    }

    // Started anew for each case in SetUp and owned by the fixture.
    std::unique_ptr<ServerProcess> server;
    // Entries are filled in SetUp; alice's holds a connection that has not said hello when the
    // start is before_hello.
    std::map<Who, Client> clients;
};

// The single message is sent, the expected deliveries are read in order, and then all five peers
// are probed, so any unexpected extra message shows up as a wrong probe answer.
TEST_P(SignallingTransition, RepliesAndNewState) {
    const Transition& t = GetParam();
    WsClient& alice = *clients[Who::alice];
    switch (t.kind) {
    case Send::text: alice.send_text(t.message); break;
    case Send::binary: alice.send_binary(t.message); break;
    case Send::close: alice.close(); break;
    }

    for (const Delivery& d : t.deliveries) {
        SCOPED_TRACE(std::string("delivery to ") + name_of(d.to));
        // An empty optional means nothing arrived, which fails the case at once instead of
        // comparing garbage.
        const auto got = clients[d.to]->recv();
        ASSERT_TRUE(got) << "nothing came";
        EXPECT_EQ(got->data, d.data);
        EXPECT_EQ(got->binary, d.binary);
    }

    // alice comes first so that, in a session, her relayed probe is read from bob before bob sends
    // his own.
    expect_state(Who::alice, t.alice_after);
    expect_state(Who::bob, bob_after());
    // carol, dave and erin must end where SetUp left them, whatever alice did.
    expect_state(Who::carol, State::idle);
    expect_state(Who::dave, State::in_room);
    expect_state(Who::erin, State::in_self_session);
}

using enum Start;
using enum Send;
using W = Who;
using S = State;

// The length is given because the bytes start with a zero byte, where the char-pointer constructor
// would stop.
const std::string binary_bytes("\x00\x01'\xfe\xff", 5);

// Before hello: blanks and a tab may precede HELLO, and the id is everything after the blanks that
// follow it. A trailing blank, a line feed, a second word or a taken id close with "invalid peer
// uid". A wrong or run-on keyword closes with "invalid protocol", and a HELLO with no id ends
// without code 1002.
INSTANTIATE_TEST_SUITE_P(
    SignallingBeforeHello, SignallingTransition,
    testing::Values(
        Transition{"hello_registers", before_hello, text, "HELLO alice", {{W::alice, "HELLO"}}, S::idle},
        Transition{
            "hello_after_blanks_and_tab", before_hello, text, " \tHELLO   alice", {{W::alice, "HELLO"}}, S::idle},
        Transition{
            "hello_any_non_blank_id", before_hello, text, "HELLO o'neil\"\xc3\xa9\\", {{W::alice, "HELLO"}}, S::idle},
        Transition{"hello_id_with_trailing_blank", before_hello, text, "HELLO alice ", {}, S::invalid_peer_uid},
        Transition{"hello_id_with_trailing_line_feed", before_hello, text, "HELLO alice\n", {}, S::invalid_peer_uid},
        Transition{"hello_two_word_id", before_hello, text, "HELLO alice smith", {}, S::invalid_peer_uid},
        Transition{"hello_registered_id", before_hello, text, "HELLO carol", {}, S::invalid_peer_uid},
        Transition{"hello_lower_case", before_hello, text, "hello alice", {}, S::invalid_protocol},
        Transition{"hello_keyword_run_on", before_hello, text, "HELLOX alice", {}, S::invalid_protocol},
        Transition{"other_command_first", before_hello, text, "SESSION bob", {}, S::invalid_protocol},
        Transition{"hello_alone", before_hello, text, "HELLO", {}, S::ended},
        Transition{"hello_then_blanks", before_hello, text, "HELLO   ", {}, S::ended},
        Transition{"empty_first_message", before_hello, text, "", {}, S::ended},
        Transition{"binary_hello_with_id", before_hello, binary, "HELLO alice", {}, S::invalid_protocol},
        Transition{"binary_single_word", before_hello, binary, "HELLO", {}, S::ended}),
    [](const auto& info) { return std::string(info.param.name); });

// Idle cases: the SESSION keyword may run on ("SESSIONX bob" succeeds) while HELLOX does not, and
// only the lower-case room id "session" is refused. The ROOM_PEER_MSG keyword joins a room, and
// unknown text or a leading blank is silently ignored. A bare keyword, a server reply such as
// SESSION_OK, or any binary frame ends the connection.
INSTANTIATE_TEST_SUITE_P(
    SignallingIdle, SignallingTransition,
    testing::Values(
        Transition{
            "session_unknown_callee", idle, text, "SESSION zed", {{W::alice, "ERROR peer 'zed' not found"}}, S::idle},
        Transition{"session_callee_with_trailing_blank",
                   idle,
                   text,
                   "SESSION bob ",
                   {{W::alice, "ERROR peer 'bob ' not found"}},
                   S::idle},
        Transition{
            "session_callee_in_room", idle, text, "SESSION dave", {{W::alice, "ERROR peer 'dave' busy"}}, S::idle},
        Transition{
            "session_callee_in_session", idle, text, "SESSION erin", {{W::alice, "ERROR peer 'erin' busy"}}, S::idle},
        // bob is told nothing: the probe relayed from alice is the first he gets.
        Transition{"session_opened", idle, text, "SESSION bob", {{W::alice, "SESSION_OK"}}, S::in_session},
        Transition{"session_keyword_run_on", idle, text, "SESSIONX bob", {{W::alice, "SESSION_OK"}}, S::in_session},
        Transition{"session_with_oneself", idle, text, "SESSION alice", {{W::alice, "SESSION_OK"}}, S::in_self_session},
        Transition{
            "room_id_session", idle, text, "ROOM session", {{W::alice, "ERROR invalid room id 'session'"}}, S::idle},
        Transition{"room_id_with_trailing_blank",
                   idle,
                   text,
                   "ROOM r9 ",
                   {{W::alice, "ERROR invalid room id 'r9 '"}},
                   S::idle},
        Transition{"room_new", idle, text, "ROOM r9", {{W::alice, "ROOM_OK "}}, S::in_room},
        Transition{"room_id_upper_case_session", idle, text, "ROOM SESSION", {{W::alice, "ROOM_OK "}}, S::in_room},
        Transition{"room_with_member",
                   idle,
                   text,
                   "ROOM r2",
                   {{W::alice, "ROOM_OK dave"}, {W::dave, "ROOM_PEER_JOINED alice"}},
                   S::in_room},
        Transition{
            "room_peer_msg_keyword_joins_room", idle, text, "ROOM_PEER_MSG r9", {{W::alice, "ROOM_OK "}}, S::in_room},
        Transition{"session_keyword_alone", idle, text, "SESSION", {}, S::ended},
        Transition{"room_keyword_then_blanks", idle, text, "ROOM  ", {}, S::ended},
        Transition{"room_peer_list", idle, text, "ROOM_PEER_LIST", {}, S::ended},
        Transition{"session_ok_from_client", idle, text, "SESSION_OK", {}, S::ended},
        Transition{"unknown_text_ignored", idle, text, "hello there", {}, S::idle},
        Transition{"leading_blank_before_session_ignored", idle, text, " SESSION bob", {}, S::idle},
        Transition{"binary", idle, binary, "SESSION bob", {}, S::ended},
        Transition{"connection_closes", idle, close, "", {}, S::ended}),
    [](const auto& info) { return std::string(info.param.name); });

// In a session everything is relayed byte for byte and keeps its frame kind, commands included,
// and nothing is answered by the server itself.
INSTANTIATE_TEST_SUITE_P(
    SignallingInSession, SignallingTransition,
    testing::Values(
        Transition{"text_relayed_unchanged",
                   in_session,
                   text,
                   "v=0\r\no=- 1  2 \n ",
                   {{W::bob, "v=0\r\no=- 1  2 \n "}},
                   S::in_session},
        Transition{"empty_text_relayed", in_session, text, "", {{W::bob, ""}}, S::in_session},
        Transition{"binary_relayed", in_session, binary, binary_bytes, {{W::bob, binary_bytes, true}}, S::in_session},
        Transition{"commands_relayed", in_session, text, "ROOM_PEER_LIST", {{W::bob, "ROOM_PEER_LIST"}}, S::in_session},
        // bob's connection is closed with alice's session (checked by bob's probe).
        Transition{"connection_closes", in_session, close, "", {}, S::ended},
        Transition{"own_messages_come_back", in_self_session, text, "offer", {{W::alice, "offer"}}, S::in_self_session},
        Transition{"own_binary_comes_back",
                   in_self_session,
                   binary,
                   binary_bytes,
                   {{W::alice, binary_bytes, true}},
                   S::in_self_session},
        Transition{"self_session_connection_closes", in_self_session, close, "", {}, S::ended}),
    [](const auto& info) { return std::string(info.param.name); });

// In a room, ROOM_PEER_MSG reaches only members and is rewritten with the sender's id. A
// ROOM_PEER_MSG with no payload, a binary frame or a close ends alice, and each remaining member
// gets ROOM_PEER_LEFT.
INSTANTIATE_TEST_SUITE_P(
    SignallingInRoom, SignallingTransition,
    testing::Values(
        // Leading blanks of the payload go; inner and trailing ones stay.
        Transition{"peer_msg_to_member",
                   in_room,
                   text,
                   "ROOM_PEER_MSG bob   hello  world  ",
                   {{W::bob, "ROOM_PEER_MSG alice hello  world  "}},
                   S::in_room},
        Transition{"peer_msg_to_oneself",
                   in_room,
                   text,
                   "ROOM_PEER_MSG alice note\tto self",
                   {{W::alice, "ROOM_PEER_MSG alice note\tto self"}},
                   S::in_room},
        Transition{"peer_msg_unknown_target",
                   in_room,
                   text,
                   "ROOM_PEER_MSG zed hi",
                   {{W::alice, "ERROR peer 'zed' not found"}},
                   S::in_room},
        Transition{"peer_msg_idle_target",
                   in_room,
                   text,
                   "ROOM_PEER_MSG carol hi",
                   {{W::alice, "ERROR peer 'carol' is not in the room"}},
                   S::in_room},
        Transition{"peer_msg_target_in_other_room",
                   in_room,
                   text,
                   "ROOM_PEER_MSG dave hi",
                   {{W::alice, "ERROR peer 'dave' is not in the room"}},
                   S::in_room},
        Transition{"peer_msg_target_in_session",
                   in_room,
                   text,
                   "ROOM_PEER_MSG erin hi",
                   {{W::alice, "ERROR peer 'erin' is not in the room"}},
                   S::in_room},
        Transition{"peer_msg_without_payload",
                   in_room,
                   text,
                   "ROOM_PEER_MSG bob  ",
                   {{W::bob, "ROOM_PEER_LEFT alice"}},
                   S::ended},
        Transition{"peer_list", in_room, text, "ROOM_PEER_LIST", {{W::alice, "ROOM_PEER_LIST bob"}}, S::in_room},
        Transition{
            "peer_list_alone", alone_in_room, text, "ROOM_PEER_LIST", {{W::alice, "ROOM_PEER_LIST "}}, S::in_room},
        Transition{"peer_list_with_trailing_blank",
                   in_room,
                   text,
                   "ROOM_PEER_LIST ",
                   {{W::alice, already_in_room}},
                   S::in_room},
        Transition{"room_command", in_room, text, "ROOM r3", {{W::alice, already_in_room}}, S::in_room},
        Transition{"session_command", in_room, text, "SESSION carol", {{W::alice, already_in_room}}, S::in_room},
        Transition{"binary", in_room, binary, "ROOM_PEER_LIST", {{W::bob, "ROOM_PEER_LEFT alice"}}, S::ended},
        Transition{"connection_closes", in_room, close, "", {{W::bob, "ROOM_PEER_LEFT alice"}}, S::ended},
        Transition{"last_member_connection_closes", alone_in_room, close, "", {}, S::ended}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
