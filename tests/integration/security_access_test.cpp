// The upgrade's access checks and limits on the real binary: tokens (where
// they are carried and every way one is refused), Origins, connection
// limits, the message size, and the client's address behind trusted
// proxies. Each refusal is an HTTP status with a one-line reason and a line
// on standard error naming the reason and the address, never the token.

#include "signalling_peers.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tokens.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;
namespace fs = std::filesystem;

// Signing key for the token tests, 38 bytes long, so it passes the 32-byte minimum that
// KeyFileShorterThan32BytesStopsTheStart checks. The same string is written to the key file and
// used to sign every admitted token.
const std::string key = "upgrade-token-key-for-tests-0123456789";

// Starts the real binary with these arguments added to the default configuration, through
// start_listening.
std::unique_ptr<ServerProcess> start_with(std::vector<std::string> args) {
    ServerConfig config;
    config.extra_args = std::move(args);
    return ServerProcess::start_listening(config);
}

/// An upgrade request with these extra headers, answered instead of upgraded.
HttpReply refused_upgrade(ServerProcess& server, const std::string& target, const HttpHeaderList& extra = {}) {
    // The standard upgrade headers come first and the extras are appended after them, so a case
    // only has to name what it adds.
    HttpHeaderList headers = websocket_upgrade_headers();
    headers.insert(headers.end(), extra.begin(), extra.end());
    // A plain HTTP request rather than a WebSocket handshake, so a refusal's status and body can
    // be read back directly.
    return http_request("127.0.0.1", server.port(), "GET", target, headers);
}

// ---------------------------------------------------------------------------
// Tokens

enum class Carried { query, header, nowhere };

// One token scenario: how the token is built, where it is carried, and the exact refusal reason
// the server must give.
struct TokenCase {
    const char* name;
    std::string token;
    Carried where;
    std::string refusal;  // empty: the upgrade succeeds and HELLO alice is answered
};

// Every expiry is relative to the current time, so the cases stay valid whenever they run. An exp
// 10 s in the past is still admitted and one 120 s in the past is refused, so the server's leeway
// lies between those two. alg_none is signed with the key yet refused for its algorithm, while the
// nullptr digest leaves it without a signature, which is reported as malformed.
std::vector<TokenCase> token_cases() {
    // Read once, so all cases share one clock reading.
    const auto now = unix_now();
    const std::string valid = hs256_token(key, "alice", now + 600);
    const std::string alice_claims = "{\"sub\":\"alice\",\"exp\":" + std::to_string(now + 600) + "}";
    return {
        {"valid_in_query", valid, Carried::query, ""},
        {"valid_in_header", valid, Carried::header, ""},
        {"within_leeway", hs256_token(key, "alice", now - 10), Carried::query, ""},
        {"absent", "", Carried::nowhere, "token missing"},
        {"expired", hs256_token(key, "alice", now - 120), Carried::query, "token expired"},
        {"in_the_future", hs256_token(key, "alice", now + 600, "\"nbf\":" + std::to_string(now + 300)), Carried::header,
         "token not yet valid"},
        {"no_exp", forge_token(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"alice"})", key), Carried::query,
         "token has no valid exp claim"},
        {"no_sub", forge_token(R"({"alg":"HS256","typ":"JWT"})", "{\"exp\":" + std::to_string(now + 600) + "}", key),
         Carried::query, "token has no valid sub claim"},
        {"alg_none", forge_token(R"({"alg":"none","typ":"JWT"})", alice_claims, key), Carried::query,
         "token algorithm not allowed"},
        {"alg_none_unsigned", forge_token(R"({"alg":"none","typ":"JWT"})", alice_claims, key, nullptr), Carried::query,
         "token malformed"},
        {"hs512", forge_token(R"({"alg":"HS512","typ":"JWT"})", alice_claims, key, EVP_sha512()), Carried::header,
         "token algorithm not allowed"},
        {"rs256_header", forge_token(R"({"alg":"RS256","typ":"JWT"})", alice_claims, key), Carried::query,
         "token algorithm not allowed"},
        {"bad_signature", hs256_token("another-key-of-enough-length-0123456789", "alice", now + 600), Carried::query,
         "bad signature"},
        {"truncated", valid.substr(0, valid.rfind('.') - 3), Carried::query, "token malformed"},
    };
}

// A query token is appended unescaped after "?token="; header-carried and absent tokens use the
// bare path.
std::string target_for(const TokenCase& c) { return c.where == Carried::query ? "/?token=" + c.token : "/"; }
HttpHeaderList headers_for(const TokenCase& c) {
    // Carried with the Bearer scheme, so the server must strip that prefix before checking the
    // token.
    if (c.where == Carried::header) return {{"Authorization", "Bearer " + c.token}};
    return {};
}

// One server serves every case in turn. Admission is proven by an answer to "HELLO alice"; a
// refusal must be a 401 whose body is the reason plus a newline, matched by a stderr line.
TEST(UpgradeTokens, EachTokenIsAdmittedOrRefusedWithItsReasonAndNeverLogged) {
    support::TempFolder secrets{"secrets"};
    auto server = start_with({"--token-secret-file", secrets.write("token.key", key)});
    for (const auto& c : token_cases()) {
        SCOPED_TRACE(c.name);
        if (c.refusal.empty()) {
            auto client = WsClient::connect_with_headers("127.0.0.1", server->port(), target_for(c), headers_for(c));
            client->send_text("HELLO alice");
            EXPECT_EQ(next_text(*server, *client, "alice"), "HELLO");
            // Closed before the next case so each case starts with only its own connection.
            client->close();
            continue;
        }
        const auto reply = refused_upgrade(*server, target_for(c), headers_for(c));
        EXPECT_EQ(reply.status, 401u);
        EXPECT_EQ(reply.body, c.refusal + "\n");
        // The log line names the socket address and the reason, and nothing more.
        EXPECT_TRUE(server->wait_for_stderr_line("refused 127.0.0.1: " + c.refusal));
    }
    // After all cases the whole of stderr is searched for each token. The absent case carries no
    // token, so it is skipped.
    for (const auto& c : token_cases())
        if (!c.token.empty()) {
            EXPECT_EQ(server->stderr_text().find(c.token), std::string::npos) << c.name << ": the token was logged";
        }
}

// A 9-byte key file must make the server exit with status 1 and name the file on stderr.
TEST(UpgradeTokens, KeyFileShorterThan32BytesStopsTheStart) {
    support::TempFolder secrets{"secrets"};
    const auto file = secrets.write("short.key", "too-short");
    // Constructed directly instead of through start_listening, because this process is expected to
    // exit rather than listen; port 0 lets the system choose a port.
    ServerProcess server({"--disable-ssl", "--port", "0", "--token-secret-file", file});
    EXPECT_EQ(server.wait_exit(), ExitStatus::exited(1));
    EXPECT_NE(server.stderr_text().find(file), std::string::npos) << server.stderr_text();
}

// ---------------------------------------------------------------------------
// Origins

TEST(UpgradeOrigins, OnlyListedOriginsAndNativeClientsAreAdmitted) {
    // The list mixes spaces after commas with a literal "null" entry. The cases show that matching
    // ignores case but is otherwise exact: scheme and port count, and no prefix or suffix match is
    // accepted. A request with no Origin header is admitted.
    auto server = start_with({"--allowed-origins", "https://app.example.org, http://localhost:8000,null"});
    const struct {
        const char* name;
        std::optional<std::string> origin;
        bool admitted;
    } cases[] = {
        {"listed", "https://app.example.org", true},
        {"listed_other_case", "HTTPS://App.Example.org", true},
        {"listed_with_port", "http://localhost:8000", true},
        {"null_for_file_pages", "null", true},
        {"absent_native_client", std::nullopt, true},
        {"unlisted", "https://other.example.org", false},
        {"look_alike_suffix", "https://app.example.org.evil.net", false},
        {"look_alike_prefix", "https://app.example.or", false},
        {"other_port", "http://localhost:8001", false},
        {"other_scheme", "http://app.example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaderList headers;
        // The header is sent only when the case has an origin, so the native-client case sends no
        // Origin at all.
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        if (c.admitted) {
            auto client = WsClient::connect_with_headers("127.0.0.1", server->port(), "/", headers);
            client->send_text("HELLO 1");
            EXPECT_EQ(next_text(*server, *client, "peer 1"), "HELLO");
            client->close();
        } else {
            const auto reply = refused_upgrade(*server, "/", headers);
            // Origin refusals use 403, unlike the 401 used for token refusals.
            EXPECT_EQ(reply.status, 403u);
            EXPECT_EQ(reply.body, "origin not allowed\n");
            EXPECT_TRUE(server->wait_for_stderr_line("refused 127.0.0.1: origin not allowed"));
        }
    }
}

// ---------------------------------------------------------------------------
// Connection limits and the message size

TEST(ConnectionLimits, BeyondTheLimitA503UntilAConnectionEnds) {
    // At most two connections at once; both places are then taken by registered peers.
    auto server = start_with({"--max-connections", "2"});
    auto first = register_peer(*server, "1");
    auto second = register_peer(*server, "2");
    // Three refusals in a row each get a 503, so a refused request does not hold a place.
    for (int i = 0; i < 3; ++i) {
        const auto reply = refused_upgrade(*server, "/");
        EXPECT_EQ(reply.status, 503u);
        EXPECT_EQ(reply.body, "too many connections\n");
    }
    EXPECT_TRUE(server->wait_for_stderr_line("refused 127.0.0.1: too many connections"));
    // The server keeps listening after refusing.
    EXPECT_TRUE(server->is_listening_on(server->port()));

    first->close();
    // The place comes back once the server has seen the end.
    std::unique_ptr<WsClient> third;
    // Up to 100 tries, 50 ms apart (about 5 s). register_peer throws while the server still counts
    // the closed connection.
    for (int attempt = 0; attempt < 100 && !third; ++attempt) {
        try {
            third = register_peer(*server, "3");
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(third) << "no place after a connection ended";
    // With second and third connected, the limit of two is reached again.
    EXPECT_EQ(refused_upgrade(*server, "/").status, 503u);
}

TEST(ConnectionLimits, PerAddressLimitCountsTheClientBehindATrustedProxy) {
    auto server = start_with({"--max-connections-per-ip", "1", "--trusted-proxies", "127.0.0.1"});
    const HttpHeaderList from_a = {{"X-Forwarded-For", "198.51.100.1"}};
    const HttpHeaderList from_b = {{"X-Forwarded-For", "198.51.100.2"}};
    auto a = WsClient::connect_with_headers("127.0.0.1", server->port(), "/", from_a);
    // A second connection from the same forwarded client gets a 429, and the log names the
    // forwarded address rather than the socket's.
    const auto reply = refused_upgrade(*server, "/", from_a);
    EXPECT_EQ(reply.status, 429u);
    EXPECT_EQ(reply.body, "too many connections from this address\n");
    EXPECT_TRUE(server->wait_for_stderr_line("refused 198.51.100.1: too many connections from this address"));
    // A spoofed left-most entry does not make another client of the same one.
    EXPECT_EQ(refused_upgrade(*server, "/", {{"X-Forwarded-For", "203.0.113.9, 198.51.100.1"}}).status, 429u);
    // A different forwarded client is admitted even though its socket address is the same
    // 127.0.0.1.
    auto b = WsClient::connect_with_headers("127.0.0.1", server->port(), "/", from_b);
    b->send_text("HELLO b");
    EXPECT_EQ(next_text(*server, *b, "b"), "HELLO");
}

TEST(ConnectionLimits, MessageAboveTheSizeLimitCloses1009) {
    auto server = start_with({"--max-message-size", "1000"});
    auto peer = register_peer(*server, "1");
    // "SESSION " is 8 bytes, plus 990 gives 998, which is within 1000. The server reads it and
    // answers with an ERROR because no such peer exists.
    peer->send_text("SESSION " + std::string(990, 'x'));  // within the limit: an ordinary error reply
    EXPECT_NE(next_text(*server, *peer, "peer 1").find("ERROR"), std::string::npos);
    try {
        // 1001 bytes is one over the limit. The server may already have closed the connection
        // while the send is in progress, so ConnectionEnded is tolerated here.
        peer->send_text(std::string(1001, 'x'));
    } catch (const ConnectionEnded&) {}
    // 1009 is the WebSocket close code for a message too big.
    EXPECT_EQ(peer->wait_closed().code, 1009);
}

// ---------------------------------------------------------------------------
// The client's address behind proxies

TEST(ForwardedFor, ConsoleNamesTheClientOnlyBehindTrustedProxies) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string forwarded_for;
        std::string logged;  // empty: the socket's own address
    } cases[] = {
        {"no_trusted_proxies_header_ignored", {}, "198.51.100.1", ""},
        {"untrusted_peer_header_ignored", {"--trusted-proxies", "10.0.0.0/8"}, "198.51.100.1", ""},
        {"trusted_peer", {"--trusted-proxies", "127.0.0.1"}, "198.51.100.1", "('198.51.100.1', 0)"},
        {"spoofed_left_most_entry",
         {"--trusted-proxies", "127.0.0.0/8"},
         "6.6.6.6, 198.51.100.1",
         "('198.51.100.1', 0)"},
        {"chain_of_trusted_proxies",
         {"--trusted-proxies", "127.0.0.1, 10.0.0.0/8"},
         "6.6.6.6, 198.51.100.1, 10.1.2.3",
         "('198.51.100.1', 0)"},
        {"ipv6_client", {"--trusted-proxies", "127.0.0.1"}, "2001:db8::7", "('2001:db8::7', 0, 0, 0)"},
        {"garbage_entry_stops_the_walk", {"--trusted-proxies", "127.0.0.1"}, "198.51.100.1, not-an-address", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, because the trusted-proxy arguments differ.
        auto server = start_with(c.args);
        auto client =
            WsClient::connect_with_headers("127.0.0.1", server->port(), "/", {{"X-Forwarded-For", c.forwarded_for}});
        // The socket's own address is the client's local endpoint, which is what the server sees
        // as its peer.
        const std::string logged = c.logged.empty() ? client->local_endpoint().logged_form() : c.logged;
        EXPECT_TRUE(server->wait_for_stdout_line("Connected to " + logged)) << server->stdout_text();
        client->send_text("HELLO 1");
        EXPECT_EQ(next_text(*server, *client, "peer 1"), "HELLO");
        // The registration line must use the same address as the connection line.
        EXPECT_TRUE(server->wait_for_stdout_line("Registered peer '1' at " + logged)) << server->stdout_text();
    }
}

}  // namespace
