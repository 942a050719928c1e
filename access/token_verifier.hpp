#pragma once

// Signed tokens (JWT, compact form, HS256) that say who a client is and,
// optionally, which rooms it may join. Verification is libjwt's, with the
// algorithm pinned; this wrapper adds the claim rules. A token is never
// logged: reasons name what was wrong, not what was sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace access_control {

/// Reasons a token is refused: one line each, safe to log and to send.
namespace token_refusal {
inline constexpr std::string_view MISSING = "token missing";
inline constexpr std::string_view MALFORMED = "token malformed";
inline constexpr std::string_view ALGORITHM = "token algorithm not allowed";
inline constexpr std::string_view BAD_SIGNATURE = "bad signature";
inline constexpr std::string_view EXPIRED = "token expired";
inline constexpr std::string_view NOT_YET_VALID = "token not yet valid";
inline constexpr std::string_view NO_EXPIRY = "token has no valid exp claim";
inline constexpr std::string_view NO_SUBJECT = "token has no valid sub claim";
inline constexpr std::string_view BAD_ROOMS = "token rooms claim is not an array of strings";
}  // namespace token_refusal

/// What a valid token grants.
struct TokenClaims {
    std::string subject;                            // the only peer id the holder may register
    std::optional<std::vector<std::string>> rooms;  // nullopt: any room

    bool may_join(std::string_view room) const;
};

/// Claims, or the reason the token was refused.
struct TokenCheck {
    std::optional<TokenClaims> claims;
    std::string_view reason;  // one of token_refusal; empty when valid

    bool valid() const { return claims.has_value(); }
};

class TokenVerifier {
public:
    /// Smallest key accepted: HS256's own output size.
    static constexpr std::size_t min_secret_bytes = 32;
    /// Clock skew allowed on `exp` and `nbf`.
    static constexpr std::int64_t leeway_seconds = 30;
    /// Longer tokens are refused as malformed before any parsing.
    static constexpr std::size_t max_token_bytes = 8192;

    /// Throws std::invalid_argument when `secret` is shorter than min_secret_bytes.
    explicit TokenVerifier(std::string secret);

    /// The key from a file (see read_secret_file); throws std::runtime_error
    /// naming the file when it cannot be read or is too short.
    static TokenVerifier from_file(const std::string& path);

    /// Checks `token` at `now` (Unix seconds).
    TokenCheck verify(std::string_view token, std::int64_t now) const;
    /// The same at the current system time.
    TokenCheck verify(std::string_view token) const;

private:
    std::string secret_;
};

}  // namespace access_control
