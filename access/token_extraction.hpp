#pragma once

// Where a client puts its token: browsers cannot set headers on a WebSocket,
// so they use the query of the request target; other clients may use
// `Authorization: Bearer`.

#include <optional>
#include <string>
#include <string_view>

namespace access_control {

/// The value of the first `token` parameter of the target's query,
/// percent-decoded; nullopt when there is none or it is empty. A broken
/// escape is left as it stands (the token then fails verification).
std::optional<std::string> token_from_target(std::string_view target);

/// The credentials of an `Authorization` header value "Bearer <token>" (the
/// scheme in any case, blanks around the token ignored); nullopt for another
/// scheme or an empty token.
std::optional<std::string_view> token_from_authorization(std::string_view value);

/// The header's token when the request has one, else the query's.
std::optional<std::string> find_token(std::string_view target, std::optional<std::string_view> authorization);

}  // namespace access_control
