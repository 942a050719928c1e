// GET /turn-credentials on the real binary, proven against a real coturn
// holding the same secret: the credentials the route hands out allocate a
// relay, expired or altered ones do not. The route checks Origin and token
// as the upgrade does, and without --turn-secret-file the path is nothing special.

#include "signalling_peers.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_tokens.hpp"
#include "support/turn_server_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace signalling_test;
namespace fs = std::filesystem;

// Written to a file for --turn-secret-file and also given to coturn, so credentials from the route
// verify there.
const std::string turn_secret = "turn-secret-for-route-tests-0123456789";
// Kept different from turn_secret, so the token key and the TURN secret cannot stand in for each
// other.
const std::string token_key = "upgrade-token-key-for-tests-0123456789";

/// The string value of `"name":"..."` in a flat JSON text (no escapes in it).
std::string json_string(const std::string& json, const std::string& name) {
    // Matches `"name":"` and returns everything up to the next quote: for
    // {"username":"9:anonymous"} and "username" it returns 9:anonymous. A missing key throws;
    // escaped quotes are not handled.
    const auto key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
    const auto start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
}

// A plain, non-TLS server with only the given extra arguments.
std::unique_ptr<ServerProcess> start_with(std::vector<std::string> args) {
    ServerConfig config;
    config.extra_args = std::move(args);
    return ServerProcess::start_listening(config);
}

TEST(TurnRoute, CredentialsFromTheRouteAllocateOnCoturnAndExpiredOrAlteredOnesDoNot) {
    support::TurnServerProcess turn(turn_secret);
    support::TempFolder secrets{"secrets"};
    // A TTL of 2 s keeps the wait in the expiry check below short.
    auto server = start_with(
        {"--turn-secret-file", secrets.write("turn.key", turn_secret), "--turn-uris", turn.uri(), "--turn-ttl", "2"});

    // No token file is configured here, so the request needs no token.
    const auto reply = http_request("127.0.0.1", server->port(), "GET", "/turn-credentials");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    // No Origin header was sent, so no CORS header may come back.
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
    const auto username = json_string(reply.body, "username");
    const auto password = json_string(reply.body, "password");
    // Without a token, the username ends in the anonymous user.
    EXPECT_TRUE(username.ends_with(":anonymous")) << username;
    EXPECT_NE(reply.body.find("\"iceServers\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(turn.uri()), std::string::npos) << reply.body;

    std::string output;
    EXPECT_TRUE(turn.allocate(username, password, &output)) << output << turn.report();
    std::string altered = password;
    // The first password character is changed ('A' becomes 'B', anything else becomes 'A'), so the
    // password no longer matches.
    altered[0] = altered[0] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(turn.allocate(username, altered, &output)) << output;
    // The part before the first colon is replaced with 1, so the username no longer matches the
    // HMAC the password was made from.
    EXPECT_FALSE(turn.allocate("1:" + username.substr(username.find(':') + 1), password, &output)) << output;

    // A ttl of 2 s: past it, coturn refuses the same credentials.
    std::this_thread::sleep_for(std::chrono::seconds(3) + std::chrono::milliseconds(200));
    // The 3.2 s wait is longer than the 2 s TTL.
    EXPECT_FALSE(turn.allocate(username, password, &output)) << output;
}

TEST(TurnRoute, TokenAndOriginAreCheckedAsForTheUpgrade) {
    support::TempFolder secrets{"secrets"};
    // The TURN URI here is never contacted; this test checks only the route's HTTP answers.
    auto server = start_with({"--turn-secret-file", secrets.write("turn.key", turn_secret), "--turn-uris",
                              "turn:turn.example.org:3478?transport=udp", "--token-secret-file",
                              secrets.write("token.key", token_key), "--allowed-origins", "https://app.example.org"});
    // The token is valid for the next 600 s, with alice as the user.
    const auto token = hs256_token(token_key, "alice", unix_now() + 600);
    // A case with an empty allow_origin leaves that header unchecked.
    const struct {
        const char* name;
        std::string target;
        HttpHeaderList headers;
        unsigned status;
        std::string allow_origin;  // echoed origin, if any
    } cases[] = {
        {"token_in_query", "/turn-credentials?token=" + token, {}, 200, ""},
        {"token_in_header", "/turn-credentials", {{"Authorization", "Bearer " + token}}, 200, ""},
        {"allowed_origin_echoed",
         "/turn-credentials?token=" + token,
         {{"Origin", "https://app.example.org"}},
         200,
         "https://app.example.org"},
        {"no_token", "/turn-credentials", {}, 401, ""},
        {"expired_token", "/turn-credentials?token=" + hs256_token(token_key, "alice", unix_now() - 600), {}, 401, ""},
        {"unlisted_origin", "/turn-credentials?token=" + token, {{"Origin", "https://evil.example.net"}}, 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = http_request("127.0.0.1", server->port(), "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A refused request has no credentials to check.
        if (c.status != 200) continue;
        // With a token, the username ends in the token's user instead of anonymous.
        EXPECT_TRUE(json_string(reply.body, "username").ends_with(":alice")) << reply.body;
        if (!c.allow_origin.empty()) {
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allow_origin);
        }
    }
    // The server's standard error must not contain the token, whichever way it was sent.
    EXPECT_EQ(server->stderr_text().find(token), std::string::npos) << "the token was logged";
}

TEST(TurnRoute, WithoutTheSecretFileThePathIsNotSpecial) {
    auto server = start_with({});
    const auto reply = http_request("127.0.0.1", server->port(), "GET", "/turn-credentials");
    // Without --turn-secret-file, the path gets the same 426 as any other plain HTTP request.
    EXPECT_EQ(reply.status, 426u);
}

}  // namespace
