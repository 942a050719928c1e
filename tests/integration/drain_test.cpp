// Graceful drain on SIGTERM over the real binary: the health route and new
// upgrades answer 503 at once, connected peers keep relaying until they
// leave or the drain time-out passes, the rest are closed with 1001 "going
// away" and removed as usual, and the process exits with 0. A second SIGTERM,
// or SIGINT, ends at once.

#include "signalling_peers.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;

std::unique_ptr<ServerProcess> start_draining_after(const std::string& seconds) {
    ServerConfig config;
    config.extra_args = {"--drain-timeout", seconds};
    return ServerProcess::start_listening(config);
}

void begin_drain(ServerProcess& server) {
    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_for_stdout_line(starts_with("Draining: ")));
}

bool has_line(ServerProcess& server, const std::string& line) { return count_lines(server, line) > 0; }

TEST(Drain, PeersKeepRelayingNewcomersAreRefusedAndTheRestAreClosedAtTheTimeOut) {
    auto server = start_draining_after("5");
    auto alice = register_peer(*server, "alice");
    auto bob = register_peer(*server, "bob");
    auto carol = register_peer(*server, "carol");
    auto dave = register_peer(*server, "dave");
    alice->send_text("SESSION bob");
    ASSERT_EQ(next_text(*server, *alice, "alice"), "SESSION_OK");

    begin_drain(*server);
    const HttpReply health = http_request("127.0.0.1", server->port(), "GET", "/health");
    EXPECT_EQ(health.status, 503u);
    EXPECT_EQ(health.body, "draining\n");
    EXPECT_EQ(http_request("127.0.0.1", server->port(), "GET", "/", websocket_upgrade_headers()).status, 503u);
    EXPECT_THROW(connect_to(*server), std::runtime_error);

    // The session goes on both ways; a peer may still leave by itself.
    alice->send_text("still here");
    EXPECT_EQ(next_text(*server, *bob, "bob"), "still here");
    bob->send_text("me too");
    EXPECT_EQ(next_text(*server, *alice, "alice"), "me too");
    EXPECT_EQ(carol->close().code, 1000);
    ASSERT_TRUE(wait_for_lines(*server, {departure_line("carol", *carol)}));
    EXPECT_TRUE(server->running());

    // The time-out closes the rest, whose removals run as usual (the
    // clients answer the closing handshake while the test waits).
    const std::vector<WsClient*> remaining = {alice.get(), bob.get(), dave.get()};
    server->wait_until(
        [&] {
            for (WsClient* client : remaining) client->is_closed();
            return !server->running();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    ASSERT_EQ(server->wait_exit(std::chrono::seconds(1)), ExitStatus::exited(0)) << server->report();
    for (WsClient* client : remaining) EXPECT_EQ(client->wait_closed(), (CloseInfo{1001, "going away"}));
    EXPECT_TRUE(has_line(*server, "Drain time-out: closing the 3 remaining peers"));
    EXPECT_TRUE(has_line(*server, departure_line("dave", *dave)));
    // Of a session's partners, the first removal takes both records and writes the departure.
    EXPECT_TRUE(has_line(*server, departure_line("alice", *alice)) || has_line(*server, departure_line("bob", *bob)));
    EXPECT_TRUE(has_line(*server, "Cleaned up alice session") || has_line(*server, "Cleaned up bob session"));
    // Flushed before the exit: the last line is the drain's own.
    ASSERT_FALSE(server->stdout_lines().empty());
    EXPECT_EQ(server->stdout_lines().back(), "Drained.");
}

TEST(Drain, EndsAsSoonAsTheLastPeerHasLeft) {
    auto server = start_draining_after("60");
    auto alice = register_peer(*server, "alice");
    begin_drain(*server);
    EXPECT_TRUE(server->running());
    alice->close();
    ASSERT_EQ(server->wait_exit(std::chrono::seconds(10)), ExitStatus::exited(0)) << server->report();
    EXPECT_TRUE(has_line(*server, departure_line("alice", *alice)));
    EXPECT_FALSE(has_line(*server, "Drain time-out: closing the 1 remaining peers"));

    // With nobody connected there is nothing to wait for.
    auto idle = start_draining_after("60");
    idle->send_signal(SIGTERM);
    EXPECT_EQ(idle->wait_exit(std::chrono::seconds(10)), ExitStatus::exited(0)) << idle->report();
}

struct SecondSignalCase {
    const char* name;
    int signal;
    std::string report;  // on standard error
};

void PrintTo(const SecondSignalCase& c, std::ostream* out) { *out << c.name; }

class DrainCutShort : public ::testing::TestWithParam<SecondSignalCase> {};

TEST_P(DrainCutShort, EndsAtOnce) {
    auto server = start_draining_after("60");
    auto alice = register_peer(*server, "alice");
    begin_drain(*server);
    server->send_signal(GetParam().signal);
    ASSERT_EQ(server->wait_exit(std::chrono::seconds(5)), ExitStatus::exited(1)) << server->report();
    EXPECT_EQ(server->stderr_lines().back(), GetParam().report);
    EXPECT_FALSE(has_line(*server, "Drained."));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainCutShort,
                         ::testing::Values(SecondSignalCase{"second_sigterm", SIGTERM, "simple_server: terminated"},
                                           SecondSignalCase{"sigint", SIGINT, "simple_server: interrupted"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
