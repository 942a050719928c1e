// What a peer may do under tokens and limits, on the real binary: the id
// and rooms its token grants, the room size, the message rate, and id
// reclaim (a newer connection with a token takes its id over from the
// connection holding it, after that one's removal).

#include "signalling_peers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tokens.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;
namespace fs = std::filesystem;

const std::string key = "signalling-token-key-for-tests-0123456789";

/// The token key in a file, as --token-secret-file takes it.
class KeyFile {
public:
    KeyFile() : path_(folder_.write("token.key", key)) {}
    const std::string& path() const { return path_; }

private:
    support::TempFolder folder_{"key"};
    std::string path_;
};

std::unique_ptr<ServerProcess> start_with(std::vector<std::string> args) {
    ServerConfig config;
    config.extra_args = std::move(args);
    return ServerProcess::start_listening(config);
}

Client connect_as(ServerProcess& server, const std::string& sub, const std::string& extra_claims = {}) {
    return WsClient::connect("127.0.0.1", server.port(),
                             "/?token=" + hs256_token(key, sub, unix_now() + 600, extra_claims));
}

Client hello(ServerProcess& server, Client client, const std::string& id) {
    client->send_text("HELLO " + id);
    const auto reply = next_text(server, *client, id);
    if (reply != "HELLO") throw std::runtime_error("HELLO " + id + " answered '" + reply + "'");
    return client;
}

void expect_reply(ServerProcess& server, WsClient& client, const std::string& command, const std::string& expected) {
    client.send_text(command);
    EXPECT_EQ(next_text(server, client, command), expected) << command;
}

TEST(TokenGrants, SubIsTheOnlyIdAndRoomsClaimLimitsRooms) {
    KeyFile file;
    auto server = start_with({"--token-secret-file", file.path()});

    auto other = connect_as(*server, "alice");
    other->send_text("HELLO mallory");
    const auto closed = other->wait_closed();
    EXPECT_EQ(closed.code, 1008);
    EXPECT_EQ(closed.reason, "peer id not allowed");

    auto alice = hello(*server, connect_as(*server, "alice", R"("rooms":["lobby","r1"])"), "alice");
    expect_reply(*server, *alice, "ROOM secret", "ERROR room 'secret' not allowed");
    // Still idle: a room it may join is joined.
    expect_reply(*server, *alice, "ROOM r1", "ROOM_OK ");

    auto bob = hello(*server, connect_as(*server, "bob"), "bob");  // no rooms claim: any room
    expect_reply(*server, *bob, "ROOM secret", "ROOM_OK ");
}

TEST(RoomSize, FullRoomIsRefusedAndThePeerStaysIdle) {
    auto server = start_with({"--max-room-size", "2"});
    auto a = register_peer(*server, "a");
    auto b = register_peer(*server, "b");
    auto c = register_peer(*server, "c");
    expect_reply(*server, *a, "ROOM r", "ROOM_OK ");
    expect_reply(*server, *b, "ROOM r", "ROOM_OK a");
    EXPECT_EQ(next_text(*server, *a, "a"), "ROOM_PEER_JOINED b");
    expect_reply(*server, *c, "ROOM r", "ERROR room 'r' is full");
    expect_reply(*server, *c, "SESSION a", "ERROR peer 'a' busy");  // idle: commands still served
    expect_reply(*server, *c, "ROOM other", "ROOM_OK ");
}

TEST(MessageRate, PeerOverItsRateIsClosedAndRemovedAsUsual) {
    auto server = start_with({"--max-message-rate", "20"});
    auto alice = register_peer(*server, "alice");
    auto bob = register_peer(*server, "bob");
    expect_reply(*server, *alice, "SESSION bob", "SESSION_OK");
    // Within the burst everything is relayed.
    for (int i = 0; i < 10; ++i) alice->send_text("m" + std::to_string(i));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next_text(*server, *bob, "bob"), "m" + std::to_string(i));
    // Far over it, the sender is closed and its partner with it.
    try {
        for (int i = 0; i < 200; ++i) alice->send_text("flood");
    } catch (const ConnectionEnded&) {}
    const auto closed = alice->wait_closed();
    EXPECT_EQ(closed.code, 1008);
    EXPECT_EQ(closed.reason, "message rate exceeded");
    // The operator is told who was cut off, as for every refusal.
    EXPECT_TRUE(server->wait_for_stderr_line("refused 127.0.0.1: message rate exceeded"));
    EXPECT_NO_THROW(bob->wait_closed());
    EXPECT_TRUE(server->wait_for_stdout_line(departure_line("alice", *alice)));
}

TEST(IdReclaim, NewerConnectionTakesTheIdAfterTheOldOnesRemoval) {
    KeyFile file;
    auto server = start_with({"--token-secret-file", file.path()});
    auto old_alice = hello(*server, connect_as(*server, "alice"), "alice");
    auto bob = hello(*server, connect_as(*server, "bob"), "bob");
    expect_reply(*server, *old_alice, "SESSION bob", "SESSION_OK");

    // The old connection stays silent (its network dropped): the new one is not held up.
    auto new_alice = hello(*server, connect_as(*server, "alice"), "alice");
    const auto old_closed = old_alice->wait_closed();
    EXPECT_EQ(old_closed.code, 4000);
    EXPECT_EQ(old_closed.reason, "replaced by a newer connection");
    EXPECT_NO_THROW(bob->wait_closed());  // the old session's partner

    // The partner was closed before the new registration.
    const auto first_registered = server->wait_for_stdout_line(starts_with("Registered peer 'alice'"));
    ASSERT_TRUE(first_registered);
    const auto closing_bob = server->wait_for_stdout_line("Closing connection to bob");
    const auto registered_again =
        server->wait_for_stdout_line(starts_with("Registered peer 'alice'"), default_timeout, *first_registered + 1);
    ASSERT_TRUE(closing_bob && registered_again) << server->stdout_text();
    EXPECT_LT(*closing_bob, *registered_again) << server->stdout_text();

    // The id now names the new connection.
    auto carol = hello(*server, connect_as(*server, "carol"), "carol");
    expect_reply(*server, *carol, "SESSION alice", "SESSION_OK");
    carol->send_text("to the new alice");
    EXPECT_EQ(next_text(*server, *new_alice, "new alice"), "to the new alice");
}

TEST(IdReclaim, RoomSeesTheOldMembershipLeaveBeforeTheNewOneJoins) {
    KeyFile file;
    auto server = start_with({"--token-secret-file", file.path()});
    auto dave = hello(*server, connect_as(*server, "dave"), "dave");
    expect_reply(*server, *dave, "ROOM r", "ROOM_OK ");
    auto old_alice = hello(*server, connect_as(*server, "alice"), "alice");
    expect_reply(*server, *old_alice, "ROOM r", "ROOM_OK dave");
    EXPECT_EQ(next_text(*server, *dave, "dave"), "ROOM_PEER_JOINED alice");

    auto new_alice = hello(*server, connect_as(*server, "alice"), "alice");
    expect_reply(*server, *new_alice, "ROOM r", "ROOM_OK dave");
    EXPECT_EQ(next_text(*server, *dave, "dave"), "ROOM_PEER_LEFT alice");
    EXPECT_EQ(next_text(*server, *dave, "dave"), "ROOM_PEER_JOINED alice");
    EXPECT_EQ(old_alice->wait_closed().code, 4000);
}

TEST(IdReclaim, RacingReconnectsLeaveOneHolder) {
    KeyFile file;
    auto server = start_with({"--token-secret-file", file.path()});
    std::vector<Client> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(connect_as(*server, "alice"));
    // Every HELLO is sent before any answer is read.
    for (auto& client : clients) client->send_text("HELLO alice");

    // Each ends replaced, except one, which holds the id.
    std::vector<WsClient*> open;
    for (auto& client : clients) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!client->is_closed() && std::chrono::steady_clock::now() < deadline) {
            server->running();
            std::this_thread::sleep_for(20ms);
        }
        if (!client->is_closed()) open.push_back(client.get());
    }
    ASSERT_EQ(open.size(), 1u);
    auto bob = hello(*server, connect_as(*server, "bob"), "bob");
    expect_reply(*server, *bob, "SESSION alice", "SESSION_OK");
    bob->send_text("hi");
    std::string got;
    for (;;) {  // its own HELLO first
        got = next_text(*server, *open[0], "alice");
        if (got != "HELLO") break;
    }
    EXPECT_EQ(got, "hi");
}

TEST(IdReclaim, WithoutTokensASecondHelloIsRefusedAsBefore) {
    auto server = start_with({});
    auto first = register_peer(*server, "alice");
    auto second = connect_to(*server);
    second->send_text("HELLO alice");
    const auto closed = second->wait_closed();
    EXPECT_EQ(closed.code, 1002);
    EXPECT_EQ(closed.reason, "invalid peer uid");
}

}  // namespace
