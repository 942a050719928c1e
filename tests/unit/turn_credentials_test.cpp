// TURN credentials: the shared-secret scheme's values and the JSON body.
// That a TURN server accepts them is shown against coturn in the
// integration tests.

#include "routes/turn_credentials.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The username is the expiry time, start plus ttl (1,700,000,000 + 3,600 = 1,700,003,600), then a
// colon and the user. An empty user becomes anonymous, so 100 + 20 gives 120:anonymous.
TEST(TurnCredentials, SharedSecretScheme) {
    // Expected password from: printf %s 1700003600:alice | openssl dgst -sha1 -hmac <secret> -binary | base64
    const auto credentials =
        routes::make_turn_credentials("0123456789abcdef0123456789abcdef", "alice", 1'700'000'000, 3600);
    EXPECT_EQ(credentials.username, "1700003600:alice");
    EXPECT_EQ(credentials.password, "HUqogsXWQIjrr6Fh05J0+iYtuP0=");
    EXPECT_EQ(credentials.ttl, 3600);
    EXPECT_EQ(routes::make_turn_credentials("s", "", 100, 20).username, "120:anonymous");
}

// The body escapes quotes, backslashes and newlines and passes UTF-8 through as raw bytes. It
// repeats the URI list and the credentials in an iceServers entry, with the password as
// credential. Text that is not UTF-8 throws invalid_argument.
TEST(TurnCredentials, JsonBody) {
    routes::TurnCredentials credentials{"1700003600:al\"ice\\\n\xc3\xa9", "p/w+=", 3600};
    const auto uris =
        routes::parse_turn_uris("turn:turn.example.org:3478?transport=udp, turns:turn.example.org:5349?transport=tcp");
    EXPECT_EQ(
        routes::turn_credentials_json(credentials, uris),
        R"({"username":"1700003600:al\"ice\\\n)"
        "\xc3\xa9"
        R"(","password":"p/w+=","ttl":3600,)"
        R"("uris":["turn:turn.example.org:3478?transport=udp","turns:turn.example.org:5349?transport=tcp"],)"
        R"("iceServers":[{"urls":["turn:turn.example.org:3478?transport=udp","turns:turn.example.org:5349?transport=tcp"],)"
        R"("username":"1700003600:al\"ice\\\n)"
        "\xc3\xa9"
        R"(","credential":"p/w+="}]})");
    EXPECT_EQ(
        routes::turn_credentials_json({"u", "p", 1}, {}),
        R"({"username":"u","password":"p","ttl":1,"uris":[],"iceServers":[{"urls":[],"username":"u","credential":"p"}]})");
    EXPECT_THROW(routes::turn_credentials_json({"\xff", "p", 1}, {}), std::invalid_argument);
}

// The list is split on commas, with spaces trimmed and empty entries dropped. A single bad entry
// fails the whole list and is quoted in the error: an http URI, an empty host, a space, a control
// byte or a missing scheme.
TEST(TurnCredentials, UriList) {
    EXPECT_EQ(routes::parse_turn_uris(" stun:a.org , turn:[::1]:3478,"),
              (std::vector<std::string>{"stun:a.org", "turn:[::1]:3478"}));
    EXPECT_TRUE(routes::parse_turn_uris("").empty());
    for (const std::string_view bad : {"http://a.org", "turn:", "turn:a b", "turn:a\x01b", "a.org:3478"}) {
        try {
            routes::parse_turn_uris("turn:ok.org," + std::string(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string_view(e.what()).find(bad), std::string_view::npos) << e.what();
        }
    }
}

}  // namespace
