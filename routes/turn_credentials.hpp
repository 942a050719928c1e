#pragma once

// Short-lived TURN credentials in the shared-secret scheme TURN servers
// implement (coturn's `use-auth-secret`): the TURN server holds the same
// secret and checks the password itself, so nothing is stored anywhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace routes {

struct TurnCredentials {
    std::string username;  // "<expiry unix time>:<subject>"
    std::string password;  // base64(HMAC-SHA1(secret, username))
    std::int64_t ttl = 0;  // seconds
};

/// Credentials for `subject` (a token's sub; "anonymous" when empty) valid
/// for `ttl` seconds from `now` (Unix seconds).
TurnCredentials make_turn_credentials(std::string_view secret, std::string_view subject, std::int64_t now,
                                      std::int64_t ttl);

/// The comma-separated TURN/STUN URIs of the command line ("turn:host:3478?transport=udp,
/// turns:host:5349?transport=tcp"); blanks around entries ignored. Throws
/// std::invalid_argument naming an entry that is not a turn:, turns: or
/// stun: URI of printable ASCII.
std::vector<std::string> parse_turn_uris(std::string_view list);

/// The JSON body of the credentials route: `username`, `password`, `ttl`,
/// `uris`, and `iceServers`, an array ready for RTCPeerConnection's
/// configuration. Throws std::invalid_argument when a text is not UTF-8.
std::string turn_credentials_json(const TurnCredentials& credentials, const std::vector<std::string>& uris);

}  // namespace routes
