// The health route answers its exact path on the WebSocket port, over TLS
// and plain, before any upgrade is considered; every other request goes on
// to the WebSocket handshake.

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace support;

// One health-route probe; each is run once over TLS and once plain.
struct HealthCase {
    const char* name;
    std::vector<std::string> args;  // health options
    // Request path sent by the probe; it is compared with the route path exactly.
    std::string target;
    // Whether the probe carries WebSocket upgrade headers.
    bool upgrade_headers;
    bool answered;  // 200 "OK\n"; otherwise the handshake's refusal (426) or a 101
};

void PrintTo(const HealthCase& c, std::ostream* out) { *out << c.name; }

// The parameter pairs a case with the TLS switch, which is true for TLS.
class HealthRoute : public testing::TestWithParam<std::tuple<HealthCase, bool>> {
protected:
    // One certificate directory serves the whole suite. It is created here before the first test
    // and deleted after the last.
    static void SetUpTestSuite() {
        certs = new CertificateDirectory;
        certs->install(make_certificate_pair());
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    static CertificateDirectory* certs;
};
// Out-of-class definition of the static member; it stays null outside the suite's lifetime.
CertificateDirectory* HealthRoute::certs = nullptr;

TEST_P(HealthRoute, AnswersOnlyItsExactPath) {
    const auto& [c, tls] = GetParam();
    ServerConfig config;
    config.tls = tls;
    config.extra_args = c.args;
    // A certificate path is added only for TLS runs. Plain runs keep the case's options as they
    // are.
    if (tls) config.extra_args.insert(config.extra_args.end(), {"--cert-path", certs->path()});
    auto server = ServerProcess::start_listening(config);

    const HttpReply reply = http_request("127.0.0.1", server->port(), "GET", c.target,
                                         c.upgrade_headers ? websocket_upgrade_headers() : HttpHeaderList{}, tls);
    if (c.answered) {
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "OK\n");
    } else {
        // A path that is not answered goes on to the handshake. With upgrade headers that succeeds
        // with 101, and without them it is refused with 426.
        EXPECT_EQ(reply.status, c.upgrade_headers ? 101u : 426u) << reply.body;
    }
    // The route writes no console line and disturbs nobody: a client on another path registers.
    auto client = WsClient::connect("127.0.0.1", server->port(), "/signalling", tls);
    client->send_text("HELLO after-probe");
    EXPECT_EQ(client->recv_text(), "HELLO");
    ASSERT_TRUE(server->wait_for_stdout_line(starts_with("Registered peer 'after-probe'")));
    int connections = 0;
    // rfind at position 0 matches only lines that start with "Connected to ".
    for (const auto& line : server->stdout_lines()) connections += line.rfind("Connected to ", 0) == 0;
    // For example, UpgradeRequestToThePath is answered, so it expects 1 connection.
    // EmptyPathUpgradeProceeds upgrades, so it expects 2: the probe and the later client.
    const bool probe_upgraded = !c.answered && c.upgrade_headers;
    EXPECT_EQ(connections, probe_upgraded ? 2 : 1) << "only an upgraded probe becomes a connection";
}

// Combine crosses the 10 cases with both TLS values, giving 20 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, HealthRoute,
    testing::Combine(
        testing::Values(HealthCase{"Default", {}, "/health", false, true},
                        HealthCase{"UpgradeRequestToThePath", {}, "/health", true, true},
                        HealthCase{"TrailingSlash", {}, "/health/", false, false},
                        HealthCase{"OtherCase", {}, "/Health", false, false},
                        HealthCase{"LongerPath", {}, "/healthz", false, false},
                        HealthCase{"WithQuery", {}, "/health?full", false, false},
                        HealthCase{"OwnPath", {"--health", "/status"}, "/status", false, true},
                        HealthCase{"OwnPathLeavesTheDefaultFree", {"--health", "/status"}, "/health", false, false},
                        HealthCase{"EmptyPathInstallsNoRoute", {"--health", ""}, "/health", false, false},
                        HealthCase{"EmptyPathUpgradeProceeds", {"--health", ""}, "/health", true, false}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<HealthCase, bool>>& info) {
        // Names come out as, for example, "Default_Tls" or "WithQuery_Plain".
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Tls" : "_Plain");
    });

}  // namespace
