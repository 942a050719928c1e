// Keepalive through the real binary with a one-second limit: a silent
// registered peer is pinged once per silent period, with one console line per
// ping, stays connected, and loses no message that arrives around a limit.

#include "signalling_peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace signalling_test;
using namespace std::chrono_literals;

std::unique_ptr<ServerProcess> start_with_one_second_keepalive() {
    ServerConfig config;
    config.extra_args = {"--keepalive-timeout", "1"};
    return ServerProcess::start_listening(config);
}

std::string ping_line(const WsClient& client) { return "Sending keepalive ping to " + address_of(client) + " in recv"; }

TEST(SignallingKeepalive, SilentPeerIsPingedEachPeriodAndStaysConnected) {
    auto server = start_with_one_second_keepalive();
    // The handshake's receive has no keepalive: a client that never says hello is not pinged.
    auto unregistered = connect_to(*server);
    auto alice = register_peer(*server, "alice");

    std::size_t from = 0;
    for (int period = 1; period <= 3; ++period) {
        const auto at = server->wait_for_stdout_line(ping_line(*alice), default_timeout, from);
        ASSERT_TRUE(at) << "no ping line for period " << period;
        from = *at + 1;
    }
    // The client sees pings only while it waits in one of its calls.
    for (int i = 0; i < 50 && alice->pings_received() < 3; ++i)
        ASSERT_FALSE(alice->recv(100ms)) << "unexpected message";
    EXPECT_GE(alice->pings_received(), 3);
    EXPECT_GE(count_lines(*server, ping_line(*alice)), static_cast<std::size_t>(alice->pings_received()))
        << "a ping without its console line";
    EXPECT_FALSE(alice->is_closed());

    alice->send_text("ROOM r1");
    EXPECT_EQ(alice->recv_text(), "ROOM_OK ");

    EXPECT_FALSE(unregistered->recv(100ms));
    EXPECT_EQ(unregistered->pings_received(), 0);
    EXPECT_EQ(count_lines(*server, ping_line(*unregistered)), 0u);
}

TEST(SignallingKeepalive, MessagesAroundTheLimitAreNotLost) {
    auto server = start_with_one_second_keepalive();
    auto alice = register_peer(*server, "alice");
    const std::string line = ping_line(*alice);

    // Each ping line marks the start of a new one-second wait; a message sent
    // the given time later lands early in it or right at its limit.
    std::size_t from = 0;
    for (const auto delay : {0ms, 990ms, 1000ms, 1010ms}) {
        SCOPED_TRACE("sent " + std::to_string(delay.count()) + " ms after a ping line");
        const auto at = server->wait_for_stdout_line(line, default_timeout, from);
        ASSERT_TRUE(at);
        std::this_thread::sleep_for(delay);
        alice->send_text("SESSION nobody");
        EXPECT_EQ(alice->recv_text(), "ERROR peer 'nobody' not found");
        from = server->stdout_lines().size();
    }
    EXPECT_FALSE(alice->is_closed());
}

}  // namespace
