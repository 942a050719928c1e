// TURN credentials made by the server's function, checked by a real TURN
// server: coturn with `use-auth-secret` and the same secret allocates a
// relay for them, and refuses expired or altered ones.

#include "routes/turn_credentials.hpp"
#include "support/turn_server_process.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// The same secret goes to coturn and to make_turn_credentials, so only the cases built
// deliberately wrong should fail.
const std::string secret = "turn-secret-for-tests-0123456789";

TEST(TurnCredentialsAgainstCoturn, AllocationNeedsCurrentUnalteredCredentials) {
    support::TurnServerProcess turn(secret);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // The lambda takes a copy and changes its second-to-last character, turning 'A' into 'B' and
    // anything else into 'A': "abcd" becomes "abAd", and "abAd" becomes "abBd". The chosen text
    // needs at least two characters.
    const auto altered = [](routes::TurnCredentials c, bool username) {
        std::string& text = username ? c.username : c.password;
        text[text.size() - 2] = text[text.size() - 2] == 'A' ? 'B' : 'A';
        return c;
    };
    const auto valid = routes::make_turn_credentials(secret, "alice", now, 600);
    // Each case holds credentials and whether coturn must allocate for them. The expired case was
    // issued 1200 s ago with a 600 s lifetime, so it ran out 600 s ago.
    const struct {
        const char* name;
        routes::TurnCredentials credentials;
        bool allocates;
    } cases[] = {
        {"valid", valid, true},
        {"anonymous", routes::make_turn_credentials(secret, "", now, 600), true},
        {"expired", routes::make_turn_credentials(secret, "alice", now - 1200, 600), false},
        {"password altered", altered(valid, false), false},
        {"username altered", altered(valid, true), false},
        {"another secret", routes::make_turn_credentials("another-secret-0123456789abcdefgh", "alice", now, 600),
         false},
    };
    for (const auto& c : cases) {
        std::string output;
        // allocate reports whether coturn granted a relay, and fills output so a failure shows
        // coturn's answer next to the case name.
        EXPECT_EQ(turn.allocate(c.credentials.username, c.credentials.password, &output), c.allocates) << c.name << "\n"
                                                                                                       << output;
    }
}

}  // namespace
