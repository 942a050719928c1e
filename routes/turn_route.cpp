/*
 * Serves the credentials route. The constructor loads the shared secret and the URI list once.
 * answer() runs the gate's origin and token checks before minting credentials from the current
 * clock, and reload() swaps in a new secret for later answers.
 */
#include "routes/turn_route.hpp"

#include "routes/turn_credentials.hpp"
#include "security/secret_file.hpp"

#include <chrono>
#include <utility>

namespace routes {

TurnRoute::TurnRoute(std::string secret_file, std::string_view uris, std::int64_t ttl_seconds)
    : secret_file_(std::move(secret_file)),
      secret_(security::read_secret_file(secret_file_, 1)),
      uris_(parse_turn_uris(uris)),
      ttl_(ttl_seconds) {}

// The read finishes before the assignment, so a throw leaves secret_ as it was.
void TurnRoute::reload() { secret_ = security::read_secret_file(secret_file_, 1); }

// Only the part before the first '?' is compared: "/turn-credentials?token=x" matches,
// "/turn-credentials/" does not.
bool TurnRoute::is_credentials_request(std::string_view target) { return target.substr(0, target.find('?')) == path; }

ws::HttpResponse TurnRoute::answer(std::string_view target, const ws::HttpHeaders& headers,
                                   const ws::RemoteAddress& peer, access_control::RequestGate& gate) const {
    const std::string client = gate.client_address(headers, peer);
    if (auto refusal = gate.check_origin(headers, client)) return std::move(*refusal);
    auto token = gate.check_token(target, headers, client);
    if (token.refusal) return std::move(*token.refusal);

    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Without claims the subject is empty, which make_turn_credentials treats as "anonymous".
    const auto credentials = make_turn_credentials(secret_, token.claims ? token.claims->subject : "", now, ttl_);
    ws::HttpResponse response{200,
                              {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                              turn_credentials_json(credentials, uris_)};
    // The request's own Origin is echoed rather than "*", and Vary tells caches that the header
    // depends on it.
    if (const auto origin = access_control::header_value(headers, "Origin")) {
        // Checked above: an allowed origin (any, without a list) may read it.
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
        response.headers.emplace_back("Vary", "Origin");
    }
    return response;
}

}  // namespace routes
