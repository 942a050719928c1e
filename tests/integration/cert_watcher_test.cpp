// The certificate watcher against real files and real 10-second ticks: a
// renewed pair restarts the listener with the new certificate; files caught
// in the middle of a renewal (missing, or a chain beside the old key) never
// take the serving process down. Each test lives through a few ticks, so
// they are few, and CTest runs them beside the others.

#include "signalling_peers.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;
using namespace std::chrono_literals;

// The watcher checks 10 s after the listener starts, then every 10 s.
constexpr auto tick = 10s;
// Past the next tick from any moment, with room for a slow (sanitizer) build.
constexpr auto past_next_tick = tick + 2s;
constexpr auto restart_timeout = 2 * tick + 10s;
const std::string watcher_report = "certificate check failed, still serving with the current certificate";

std::unique_ptr<ServerProcess> start_tls(const CertificateDirectory& certs, bool watch = true) {
    ServerConfig config;
    config.tls = true;
    config.extra_args = {"--cert-path", certs.path()};
    if (watch) config.extra_args.push_back("--restart-on-cert-change");
    return ServerProcess::start_listening(config);
}

/// Lets the server run (its output read) for `duration`.
void let_time_pass(ServerProcess& server, std::chrono::milliseconds duration) {
    server.wait_until([] { return false; }, duration);
}

Client register_peer_tls(ServerProcess& server, const std::string& id) {
    auto client = WsClient::connect("127.0.0.1", server.port(), "/", true);
    client->send_text("HELLO " + id);
    expect_text(*client, "HELLO", "registering " + id);
    return client;
}

/// The fingerprint a new peer registered over TLS is served.
std::string fingerprint_served(ServerProcess& server, const std::string& id) {
    return register_peer_tls(server, id)->server_certificate_fingerprint();
}

std::size_t count_starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::size_t watcher_reports(ServerProcess& server) {
    const std::string errors = server.stderr_text();
    std::size_t count = 0;
    for (auto at = errors.find(watcher_report); at != std::string::npos; at = errors.find(watcher_report, at + 1))
        ++count;
    return count;
}

/// Waits for the restart to finish (the second listening line, then the
/// socket: the line comes before the bind) while
/// `connected` answers the server's closing handshake.
bool wait_for_restart(ServerProcess& server, WsClient* connected = nullptr) {
    const std::string listening = "Listening on https://127.0.0.1:" + std::to_string(server.port());
    return server.wait_until(
        [&] {
            if (connected) connected->is_closed();
            const auto lines = server.stdout_lines();
            return std::count(lines.begin(), lines.end(), listening) == 2 && server.is_listening_on(server.port());
        },
        restart_timeout, 50ms);
}

TEST(CertificateWatcher, RenewedPairRestartsTheListenerWithTheNewCertificate) {
    CertificateDirectory certs;
    const CertificatePair first = make_certificate_pair(), renewed = make_certificate_pair();
    certs.install(first);
    auto server = start_tls(certs);
    auto alice = register_peer_tls(*server, "alice");
    EXPECT_EQ(alice->server_certificate_fingerprint(), first.fingerprint);

    let_time_pass(*server, past_next_tick);  // the first tick only takes the baseline
    ASSERT_EQ(count_lines(*server, "Certificate changed, stopping server..."), 0u);
    certs.install(renewed);
    ASSERT_TRUE(wait_for_restart(*server, alice.get()));

    // Connected peers are closed and removed by their own tasks while the listener stops.
    EXPECT_TRUE(alice->is_closed());
    const auto lines = server->stdout_lines();
    const auto change = std::find(lines.begin(), lines.end(), "Certificate changed, stopping server...");
    ASSERT_NE(change, lines.end());
    const std::vector<std::string> restart(change, lines.end());
    const std::string tls_line = "Using TLS with keys in '" + certs.path() + "'";
    const std::string listening = "Listening on https://127.0.0.1:" + std::to_string(server->port());
    const std::vector<std::string> expected = {
        "Certificate changed, stopping server...",
        "Stopping server... Connection to peer " + address_of(*alice) + " closed, exiting handler",
        departure_line("alice", *alice),
        "Stopped.",
        "Restarting server...",
        tls_line,
        listening,
    };
    EXPECT_EQ(restart, expected);

    // New connections get the new certificate, and the registry carries on: the id is free again.
    auto again = WsClient::connect_verified("127.0.0.1", server->port(), certs.chain_file());
    EXPECT_EQ(again->server_certificate_fingerprint(), renewed.fingerprint);
    again->send_text("HELLO alice");
    EXPECT_EQ(again->recv_text(), "HELLO");
    EXPECT_EQ(server->stderr_text().find(watcher_report), std::string::npos);

    // The same change never restarts twice.
    let_time_pass(*server, past_next_tick);
    EXPECT_EQ(count_lines(*server, "Restarting server..."), 1u);
}

TEST(CertificateWatcher, ChainBesideTheOldKeyKeepsServingUntilTheMatchingKeyArrives) {
    CertificateDirectory certs;
    const CertificatePair first = make_certificate_pair(), renewed = make_certificate_pair();
    certs.install(first);
    auto server = start_tls(certs);

    let_time_pass(*server, past_next_tick);
    certs.install_chain(renewed);
    ASSERT_TRUE(server->wait_for_stderr_line(contains(watcher_report), restart_timeout));
    EXPECT_NE(server->stderr_text().find("'" + certs.key_file() + "'"), std::string::npos)
        << "the report names the key that does not match";
    // Another tick with the same half-renewed pair: still serving the old certificate, reported once.
    let_time_pass(*server, past_next_tick);
    EXPECT_EQ(fingerprint_served(*server, "during-renewal"), first.fingerprint);
    EXPECT_EQ(watcher_reports(*server), 1u);
    EXPECT_EQ(count_lines(*server, "Certificate changed, stopping server..."), 0u);

    certs.install_key(renewed);
    ASSERT_TRUE(wait_for_restart(*server));
    EXPECT_EQ(fingerprint_served(*server, "after-renewal"), renewed.fingerprint);
    EXPECT_EQ(count_lines(*server, "Restarting server..."), 1u);
}

TEST(CertificateWatcher, MissingFileAtATickKeepsServingAndAnEqualTimeIsNoChange) {
    CertificateDirectory certs;
    const CertificatePair first = make_certificate_pair(), renewed = make_certificate_pair();
    certs.install(first);
    const timespec key_time = modification_time(certs.key_file());
    auto server = start_tls(certs);

    let_time_pass(*server, past_next_tick);
    ASSERT_EQ(::unlink(certs.key_file().c_str()), 0);
    ASSERT_TRUE(server->wait_for_stderr_line(contains(watcher_report), restart_timeout));
    EXPECT_NE(server->stderr_text().find("'" + certs.key_file() + "'"), std::string::npos);
    EXPECT_TRUE(server->running());
    EXPECT_EQ(fingerprint_served(*server, "while-missing"), first.fingerprint);

    // Back with the very time it had: the next tick sees no change.
    certs.install_key(first);
    set_modification_time(certs.key_file(), key_time);
    let_time_pass(*server, past_next_tick);
    EXPECT_EQ(count_lines(*server, "Certificate changed, stopping server..."), 0u);
    EXPECT_EQ(watcher_reports(*server), 1u);

    certs.install(renewed);
    ASSERT_TRUE(wait_for_restart(*server));
    EXPECT_EQ(fingerprint_served(*server, "renewed"), renewed.fingerprint);
}

TEST(CertificateWatcher, WithoutTheOptionNothingIsWatched) {
    CertificateDirectory certs;
    const CertificatePair first = make_certificate_pair();
    certs.install(first);
    auto server = start_tls(certs, false);

    certs.install(make_certificate_pair());
    let_time_pass(*server, 2 * tick + 2s);
    EXPECT_EQ(count_starting_with(server->stdout_lines(), "Certificate changed"), 0u);
    EXPECT_EQ(count_starting_with(server->stdout_lines(), "Stopping server"), 0u);
    EXPECT_EQ(fingerprint_served(*server, "peer"), first.fingerprint);
    EXPECT_EQ(server->stderr_text().find(watcher_report), std::string::npos);
}

}  // namespace
