#pragma once

// GET /turn-credentials on the listening port: short-lived TURN credentials
// for a client that passed the same Origin and token checks as an upgrade.
// The secret comes from a file and can be read again (reload()).

#include "access/request_gate.hpp"
#include "websocket/websocket.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routes {

class TurnRoute {
public:
    static constexpr std::string_view path = "/turn-credentials";

    /// Reads the secret now; throws std::runtime_error naming the file when
    /// it cannot be read or is empty. `uris` as parse_turn_uris() takes them.
    TurnRoute(std::string secret_file, std::string_view uris, std::int64_t ttl_seconds);

    /// Reads the secret file again; on failure keeps the old secret and
    /// throws, naming the file.
    void reload();

    /// True when `target` (path and query) asks for the credentials.
    static bool is_credentials_request(std::string_view target);

    /// The answer for a credentials request: refused as an upgrade would be
    /// (Origin, then token), else the JSON body.
    ws::HttpResponse answer(std::string_view target, const ws::HttpHeaders& headers, const ws::RemoteAddress& peer,
                            access_control::RequestGate& gate) const;

private:
    std::string secret_file_;
    std::string secret_;
    std::vector<std::string> uris_;
    std::int64_t ttl_;
};

}  // namespace routes
