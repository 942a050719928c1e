// The metrics route over the real binary: a real Prometheus scrapes it every
// second and sees the figures of a known story; promtool accepts the
// exposition; a client outside --metrics-allow gets 403.

#include "signalling_peers.hpp"
#include "support/http_client.hpp"
#include "support/prometheus_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace signalling_test;

// Every server started here serves the metrics at /metrics; the caller's options go after that
// pair, so a test can add --metrics-allow or other flags to the same command line.
std::unique_ptr<ServerProcess> start_with_metrics(std::vector<std::string> extra = {}) {
    ServerConfig config;
    config.extra_args = {"--metrics-path", "/metrics"};
    config.extra_args.insert(config.extra_args.end(), extra.begin(), extra.end());
    return ServerProcess::start_listening(config);
}

HttpReply scrape(ServerProcess& server) { return http_request("127.0.0.1", server.port(), "GET", "/metrics"); }

TEST(MetricsRoute, PrometheusScrapesTheFiguresOfAKnownStory) {
    if (::access(prometheus_binary, X_OK) != 0)
        GTEST_SKIP() << prometheus_binary << " not installed (Debian package prometheus)";
    auto server = start_with_metrics();

    // Four peers: a session of two, a room of two; relayed messages, a room
    // message, a request that is no upgrade and a refused HELLO.
    auto alice = register_peer(*server, "alice");
    auto bob = register_peer(*server, "bob");
    auto carol = register_peer(*server, "carol");
    auto dave = register_peer(*server, "dave");
    alice->send_text("SESSION bob");
    EXPECT_EQ(next_text(*server, *alice, "alice"), "SESSION_OK");
    for (const std::string text : {"one", "two", "three"}) {
        alice->send_text(text);
        EXPECT_EQ(next_text(*server, *bob, "bob"), text);
    }
    carol->send_text("ROOM lobby");
    EXPECT_EQ(next_text(*server, *carol, "carol"), "ROOM_OK ");
    dave->send_text("ROOM lobby");
    EXPECT_EQ(next_text(*server, *dave, "dave"), "ROOM_OK carol");
    EXPECT_EQ(next_text(*server, *carol, "carol"), "ROOM_PEER_JOINED dave");
    carol->send_text("ROOM_PEER_MSG dave hi");
    EXPECT_EQ(next_text(*server, *dave, "dave"), "ROOM_PEER_MSG carol hi");
    // A plain GET on any other path is no WebSocket upgrade, so it gets 426 and is counted as
    // refused with reason not_websocket.
    EXPECT_EQ(http_request("127.0.0.1", server->port(), "GET", "/other").status, 426u);
    // The impostor claims an id already registered, so the server closes it with 1002; the
    // expected figures count it among accepted connections (4 peers + 1 = 5) but not among open
    // ones (4).
    auto impostor = connect_to(*server);
    impostor->send_text("HELLO alice");
    EXPECT_EQ(impostor->wait_closed().code, 1002);

    const std::string target = "127.0.0.1:" + std::to_string(server->port());
    PrometheusServer prometheus({{target, "/metrics"}});
    // Queries are only meaningful once Prometheus has scraped the target at least once, so health
    // must read up first.
    ASSERT_TRUE(prometheus.wait_for_health(target, "up")) << prometheus.report();

    // Relayed bytes are the payloads alone: "one", "two" and "three" give 3 + 3 + 5 = 11, the same
    // in and out since each relay is passed on unchanged.
    const std::vector<std::pair<std::string, double>> expected = {
        {"simple_server_peers", 4},
        {"simple_server_sessions", 1},
        {"simple_server_rooms", 1},
        {"simple_server_room_members", 2},
        {"simple_server_connections_open{transport=\"plain\"}", 4},
        {"simple_server_connections_accepted_total", 5},
        {"simple_server_connections_refused_total{reason=\"not_websocket\"}", 1},
        {"simple_server_handshakes_failed_total{reason=\"hello_refused\"}", 1},
        {"simple_server_connections_closed_total{code=\"1002\"}", 1},
        {"simple_server_messages_received_total{kind=\"relay\"}", 3},
        {"simple_server_messages_sent_total{kind=\"relay\"}", 3},
        {"simple_server_received_bytes_total{kind=\"relay\"}", 3 + 3 + 5},
        {"simple_server_sent_bytes_total{kind=\"relay\"}", 3 + 3 + 5},
        {"simple_server_messages_received_total{kind=\"room_message\"}", 1},
        {"simple_server_messages_sent_total{kind=\"room_message\"}", 1},
        // Five HELLOs, a SESSION and two ROOMs in; four HELLOs, SESSION_OK,
        // two ROOM_OKs and a ROOM_PEER_JOINED out.
        {"simple_server_messages_received_total{kind=\"control\"}", 8},
        {"simple_server_messages_sent_total{kind=\"control\"}", 8},
        {"simple_server_sends_dropped_total", 0},
    };
    // Each figure goes through wait_for_value rather than a single query, so a scrape taken before
    // the story's last steps does not fail the test.
    for (const auto& [query, value] : expected) EXPECT_EQ(prometheus.wait_for_value(query, value), value) << query;
    // Memory and loop lag vary from run to run, so only their presence with a positive value is
    // checked.
    EXPECT_EQ(prometheus.query("simple_server_build_info"), 1);
    EXPECT_GT(prometheus.query("process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GT(prometheus.query("simple_server_event_loop_lag_seconds_count").value_or(0), 0);
    // Plain WebSocket: no certificate, so no expiry.
    EXPECT_EQ(prometheus.query("simple_server_certificate_expiry_timestamp_seconds"), std::nullopt);
}

TEST(MetricsRoute, ExpositionPassesPromtool) {
    if (::access(promtool_binary, X_OK) != 0)
        GTEST_SKIP() << promtool_binary << " not installed (Debian package prometheus)";
    auto server = start_with_metrics();
    auto alice = register_peer(*server, "alice");
    const HttpReply reply = scrape(*server);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

    // The process id in the name keeps test binaries running side by side from writing to the same
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("exposition-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << reply.body;
    // promtool reads the exposition on standard input; 2>&1 brings its complaints into the output
    // shown on failure.
    const std::string command = std::string(promtool_binary) + " check metrics < '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // pclose gives the shell's wait status, which is 0 only when promtool exited with 0.
    const int status = ::pclose(pipe);
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << output << "\n" << reply.body;
}

// name labels the case in test names and failure output, args are extra server options, and status
// is the HTTP status the scrape must get.
struct AccessCase {
    const char* name;
    std::vector<std::string> args;
    unsigned status;
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

class MetricsAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(MetricsAccess, OnlyClientsOfTheAllowListGetTheMetrics) {
    auto server = start_with_metrics(GetParam().args);
    const HttpReply reply = scrape(*server);
    EXPECT_EQ(reply.status, GetParam().status) << reply.body;
    // A refusal must carry no figure at all, so the body is searched for the common metric prefix.
    if (reply.status == 200)
        EXPECT_NE(reply.body.find("simple_server_connections_accepted_total"), std::string::npos);
    else
        EXPECT_EQ(reply.body.find("simple_server_"), std::string::npos) << "no figure leaks into the refusal";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsAccess,
    ::testing::Values(AccessCase{"loopback_by_default", {}, 200},
                      AccessCase{"outside_the_allowed_range", {"--metrics-allow", "10.0.0.0/8"}, 403},
                      AccessCase{"single_address_in_a_list", {"--metrics-allow", "::1,127.0.0.1"}, 200},
                      AccessCase{"range_that_holds_it", {"--metrics-allow", "127.0.0.0/30"}, 200},
                      AccessCase{"ipv6_loopback_only", {"--metrics-allow", "::1/128"}, 403}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetricsRoute, OffByDefaultAndRefusalsAreCounted) {
    // Without --metrics-path the path is an ordinary WebSocket path.
    auto plain = ServerProcess::start_listening();
    // Without --metrics-path, /metrics is handled like any other path, so a plain GET gets 426
    // instead of the figures.
    EXPECT_EQ(http_request("127.0.0.1", plain->port(), "GET", "/metrics").status, 426u);

    // On every interface, the metrics for IPv4 loopback only: ::1 is refused.
    ServerConfig config;
    // With no address set, the server listens on every interface, so the same port answers on both
    // ::1 and 127.0.0.1.
    config.addr = std::nullopt;
    config.extra_args = {"--metrics-path", "/metrics", "--metrics-allow", "127.0.0.1"};
    auto server = ServerProcess::start_listening(config);
    // Two refusals from ::1 are made on purpose, so that the forbidden counter must read exactly
    // 2; the allowed scrape that follows adds nothing to it.
    EXPECT_EQ(http_request("::1", server->port(), "GET", "/metrics").status, 403u);
    EXPECT_EQ(http_request("::1", server->port(), "GET", "/metrics").status, 403u);
    const HttpReply allowed = http_request("127.0.0.1", server->port(), "GET", "/metrics");
    ASSERT_EQ(allowed.status, 200u);
    EXPECT_NE(allowed.body.find("simple_server_connections_refused_total{reason=\"forbidden\"} 2"), std::string::npos)
        << allowed.body;
}

}  // namespace
