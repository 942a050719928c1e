// SIGHUP over the real binary: a renewed certificate pair is loaded on the
// side and new TLS connections get it while connected peers stay; a pair
// caught half-way through a renewal is reported and the old one kept. The
// outcome of each reload shows in the metrics.

#include "signalling_peers.hpp"
#include "support/http_client.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string>

namespace {

using namespace signalling_test;

const std::string reload_report =
    "simple_server: certificate reload failed, still serving with the current certificate: ";

std::unique_ptr<ServerProcess> start_tls(const CertificateDirectory& certs) {
    ServerConfig config;
    config.tls = true;
    config.extra_args = {"--cert-path", certs.path(), "--metrics-path", "/metrics"};
    return ServerProcess::start_listening(config);
}

Client register_tls(ServerProcess& server, const std::string& id) {
    auto client = WsClient::connect("127.0.0.1", server.port(), "/", true);
    client->send_text("HELLO " + id);
    expect_text(*client, "HELLO", "registering " + id);
    return client;
}

std::string fingerprint_served(ServerProcess& server) {
    return WsClient::connect("127.0.0.1", server.port(), "/", true)->server_certificate_fingerprint();
}

/// Sends SIGHUP and waits for its one line: on standard output when the
/// pair loaded, on standard error when not.
void reload(ServerProcess& server, bool expect_loaded) {
    const auto out = server.stdout_lines().size(), err = server.stderr_lines().size();
    server.send_signal(SIGHUP);
    if (expect_loaded)
        ASSERT_TRUE(server.wait_for_stdout_line(starts_with("Certificate reloaded from "), default_timeout, out));
    else
        ASSERT_TRUE(server.wait_for_stderr_line(starts_with(reload_report), default_timeout, err));
}

double reloads(ServerProcess& server, const std::string& outcome) {
    const HttpReply reply = http_request("127.0.0.1", server.port(), "GET", "/metrics", {}, true);
    const std::string name = "simple_server_certificate_reloads_total{outcome=\"" + outcome + "\"} ";
    const auto at = reply.body.find(name);
    if (at == std::string::npos) throw std::runtime_error("no " + name + "in\n" + reply.body);
    return std::stod(reply.body.substr(at + name.size()));
}

TEST(Reload, RenewedPairServesNewConnectionsWhileConnectedPeersStay) {
    CertificateDirectory certs;
    const CertificatePair first = make_certificate_pair(), renewed = make_certificate_pair();
    certs.install(first);
    auto server = start_tls(certs);
    auto alice = register_tls(*server, "alice");
    auto bob = register_tls(*server, "bob");
    alice->send_text("SESSION bob");
    ASSERT_EQ(next_text(*server, *alice, "alice"), "SESSION_OK");
    EXPECT_EQ(alice->server_certificate_fingerprint(), first.fingerprint);

    certs.install(renewed);
    reload(*server, true);
    EXPECT_EQ(server->stdout_lines().back(), "Certificate reloaded from '" + certs.path() + "'");

    auto again = WsClient::connect_verified("127.0.0.1", server->port(), certs.chain_file());
    EXPECT_EQ(again->server_certificate_fingerprint(), renewed.fingerprint);
    // The session of the connected peers goes on over their old handshakes.
    alice->send_text("after the reload");
    EXPECT_EQ(next_text(*server, *bob, "bob"), "after the reload");
    bob->send_text("still here");
    EXPECT_EQ(next_text(*server, *alice, "alice"), "still here");
    EXPECT_EQ(count_lines(*server, "Stopping server... "), 0u);
    EXPECT_EQ(reloads(*server, "loaded"), 1);
    EXPECT_EQ(reloads(*server, "failed"), 0);
}

TEST(Reload, HalfRenewedPairIsReportedAndTheOldOneKept) {
    CertificateDirectory certs;
    const CertificatePair first = make_certificate_pair(), renewed = make_certificate_pair();
    certs.install(first);
    auto server = start_tls(certs);
    auto alice = register_tls(*server, "alice");

    // A key missing for a moment, then a new chain beside the old key.
    ASSERT_EQ(::unlink(certs.key_file().c_str()), 0);
    reload(*server, false);
    EXPECT_NE(server->stderr_lines().back().find("'" + certs.key_file() + "'"), std::string::npos);
    certs.install_key(first);
    certs.install_chain(renewed);
    reload(*server, false);
    EXPECT_NE(server->stderr_lines().back().find("'" + certs.key_file() + "'"), std::string::npos)
        << "the report names the key that does not match";
    EXPECT_EQ(fingerprint_served(*server), first.fingerprint);
    EXPECT_EQ(reloads(*server, "failed"), 2);

    certs.install_key(renewed);
    reload(*server, true);
    EXPECT_EQ(fingerprint_served(*server), renewed.fingerprint);
    EXPECT_EQ(reloads(*server, "loaded"), 1);
    // Connected all along.
    alice->send_text("SESSION alice");
    EXPECT_EQ(next_text(*server, *alice, "alice"), "SESSION_OK");
    EXPECT_TRUE(server->running());
}

TEST(Reload, WithoutTlsThereIsNothingToReload) {
    auto server = ServerProcess::start_listening();
    auto alice = register_peer(*server, "alice");
    server->send_signal(SIGHUP);
    EXPECT_TRUE(server->wait_for_stdout_line("Reload requested: nothing to reload"));
    alice->send_text("SESSION alice");
    EXPECT_EQ(next_text(*server, *alice, "alice"), "SESSION_OK");
}

}  // namespace
