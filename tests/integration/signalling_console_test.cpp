// The console lines of a typical session and of a typical room, byte for
// byte and in order, from start-up to the last departure. Each step waits for
// its effect at a client before the next one begins, so the order of lines
// across peers is fixed.

#include "signalling_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;

// The two lines printed before any client connects; the URL carries the port actually bound.
std::vector<std::string> start_up_lines(const ServerProcess& server) {
    return {"Starting server...", "Listening on https://127.0.0.1:" + std::to_string(server.port())};
}

// These helpers build expected console lines from the client's address as the server logs it.
std::string connected(const WsClient& client) { return "Connected to " + address_of(client); }
std::string registered(const std::string& id, const WsClient& client) {
    return "Registered peer '" + id + "' at " + address_of(client);
}
// Printed when a connection's handler ends, whether or not it had anything to remove.
std::string exiting(const WsClient& client) {
    return "Connection to peer " + address_of(client) + " closed, exiting handler";
}

TEST(SignallingConsole, SessionStory) {
    auto server = ServerProcess::start_listening();
    auto alice = register_peer(*server, "alice");
    auto bob = register_peer(*server, "bob");
    // A refused handshake leaves only its connection line.
    auto intruder = connect_to(*server);
    // "alice" is already registered, so this handshake is closed with 1002 and logs nothing beyond
    // its connection line.
    intruder->send_text("HELLO alice");
    ASSERT_EQ(intruder->wait_closed(), (CloseInfo{1002, "invalid peer uid"}));

    alice->send_text("SESSION bob");
    ASSERT_EQ(alice->recv_text(), "SESSION_OK");
    alice->send_text("offer sdp");
    ASSERT_EQ(bob->recv_text(), "offer sdp");
    bob->send_text("answer sdp");
    ASSERT_EQ(alice->recv_text(), "answer sdp");
    // Built with an explicit length of 7, so the embedded NUL is kept rather than ending the
    // string. The relay log shows it as an escaped b"..." literal.
    const std::string candidate("cand\x00'\xff", 7);
    alice->send_binary(candidate);
    ASSERT_EQ(bob->recv()->data, candidate);

    // Closing alice ends her session: the server cleans up both sides and closes bob, who is
    // waited for next.
    alice->close();
    bob->wait_closed();
    // bob's own task ends on its closed connection too; it has nothing left to remove.
    ASSERT_TRUE(wait_for_lines(*server, {departure_line("alice", *alice), exiting(*bob)}));

    auto expected = start_up_lines(*server);
    expected.insert(expected.end(),
                    {
                        connected(*alice),
                        registered("alice", *alice),
                        connected(*bob),
                        registered("bob", *bob),
                        connected(*intruder),
                        "'alice' command 'SESSION bob'",
                        "Session from 'alice' (" + address_of(*alice) + ") to 'bob' (" + address_of(*bob) + ")",
                        "alice -> bob: offer sdp",
                        "bob -> alice: answer sdp",
                        "alice -> bob: b\"cand\\x00'\\xff\"",
                        exiting(*alice),
                        "Cleaned up alice session",
                        "Also cleaned up bob session",
                        "Closing connection to bob",
                        departure_line("alice", *alice),
                    });
    // bob's exit line comes once his connection is closed, before or after
    // alice's departure line: the two tasks resume on the same event.
    auto lines = server->stdout_lines();
    // bob's exit line has no fixed place relative to alice's departure. It is found, checked to
    // come after "Closing connection to bob", and removed, so the remaining lines can be compared
    // exactly.
    const auto bob_exit = std::find(lines.begin(), lines.end(), exiting(*bob));
    ASSERT_NE(bob_exit, lines.end());
    const auto closing = std::find(lines.begin(), lines.end(), "Closing connection to bob");
    EXPECT_LT(closing - lines.begin(), bob_exit - lines.begin());
    lines.erase(bob_exit);
    EXPECT_EQ(lines, expected);
}

// Every step waits for its reply before the next, so the room log order is fixed.
TEST(SignallingConsole, RoomStory) {
    auto server = ServerProcess::start_listening();
    auto carol = register_peer(*server, "carol");
    auto dave = register_peer(*server, "dave");

    // An unknown message gets only a log line and no reply, so the next message carol receives is
    // ROOM_OK.
    carol->send_text("hi there");
    carol->send_text("ROOM r1");
    // An empty room is answered with "ROOM_OK" followed by a space and an empty list.
    ASSERT_EQ(carol->recv_text(), "ROOM_OK ");
    dave->send_text("ROOM r1");
    ASSERT_EQ(dave->recv_text(), "ROOM_OK carol");
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_JOINED dave");
    dave->send_text("ROOM_PEER_LIST");
    ASSERT_EQ(dave->recv_text(), "ROOM_PEER_LIST carol");
    // The double space and the trailing space are relayed and logged unchanged.
    dave->send_text("ROOM_PEER_MSG carol offer  sdp ");
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_MSG dave offer  sdp ");
    carol->send_text("ROOM_PEER_MSG dave answer");
    ASSERT_EQ(dave->recv_text(), "ROOM_PEER_MSG carol answer");

    // An abrupt close still removes dave from the room, and carol is told he left.
    dave->close_abruptly();
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_LEFT dave");
    ASSERT_TRUE(wait_for_lines(*server, {departure_line("dave", *dave)}));

    auto expected = start_up_lines(*server);
    expected.insert(expected.end(), {
                                        connected(*carol),
                                        registered("carol", *carol),
                                        connected(*dave),
                                        registered("dave", *dave),
                                        "Ignoring unknown message 'hi there' from 'carol'",
                                        "'carol' command 'ROOM r1'",
                                        "'dave' command 'ROOM r1'",
                                        "room r1: dave -> carol: ROOM_PEER_JOINED dave",
                                        "room r1: -> dave: ROOM_PEER_LIST carol",
                                        "room r1: dave -> carol: ROOM_PEER_MSG dave offer  sdp ",
                                        "room r1: carol -> dave: ROOM_PEER_MSG carol answer",
                                        exiting(*dave),
                                        "room r1: dave -> carol: ROOM_PEER_LEFT dave",
                                        departure_line("dave", *dave),
                                    });
    // The whole of stdout must match, line for line and in order.
    EXPECT_EQ(server->stdout_lines(), expected);
}

}  // namespace
