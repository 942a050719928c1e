#pragma once

// The checks an upgrade request passes before it becomes a connection: its
// Origin, its token, and the connection limits, counted per client address
// (the one behind a trusted proxy). Every refusal is an HTTP answer and one
// rate-limited line on standard error.

#include "access/address_ranges.hpp"
#include "access/connection_limits.hpp"
#include "access/origin_allow_list.hpp"
#include "access/token_verifier.hpp"
#include "text/refusal_log.hpp"
#include "websocket/websocket.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace access_control {

struct RequestGateSettings {
    OriginAllowList origins;          // empty: any origin
    std::string token_secret_file;    // empty: no token asked for
    AddressRanges trusted_proxies;    // empty: X-Forwarded-For ignored
    std::size_t max_connections = 0;  // 0: unlimited
    std::size_t max_connections_per_address = 0;
};

/// What an admitted connection carries to the signalling side; handed over
/// as the connection's context. Its end gives the connection's place back.
class Admission {
public:
    Admission(std::optional<TokenClaims> claims, std::string address, ConnectionLimits* limits)
        : claims(std::move(claims)), address(std::move(address)), limits_(limits) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() {
        if (limits_) limits_->release(address);
    }

    const std::optional<TokenClaims> claims;  // set when tokens are on
    const std::string address;                // the client's, as counted

private:
    ConnectionLimits* limits_;  // none: not counted
};

class RequestGate {
public:
    /// `refusals` must outlive the gate. Reads the token key now; throws
    /// std::runtime_error naming the file when it is unreadable or too short.
    RequestGate(RequestGateSettings settings, text::RefusalLog& refusals);

    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    /// True when no check is on: requests go to the upgrade untouched.
    bool passes_everything() const;

    /// Judges an upgrade request for `target` from the socket's `peer`: a
    /// refusal (403 Origin, 401 token, 503 server full, 429 address full), or
    /// the upgrade with the client's address and an Admission as context.
    ws::RequestVerdict judge(std::string_view target, const ws::HttpHeaders& headers, const ws::RemoteAddress& peer);

    /// The client's address text: the peer's, or the one a trusted proxy
    /// forwarded for.
    std::string client_address(const ws::HttpHeaders& headers, const ws::RemoteAddress& peer) const;

    /// Origin check alone, for other routes: nullopt when allowed, else the
    /// 403 answer (logged).
    std::optional<ws::HttpResponse> check_origin(const ws::HttpHeaders& headers, std::string_view client);

    /// Token check alone: the claims (nullopt when tokens are off), or the
    /// 401 answer (logged).
    struct TokenResult {
        std::optional<TokenClaims> claims;
        std::optional<ws::HttpResponse> refusal;
    };
    TokenResult check_token(std::string_view target, const ws::HttpHeaders& headers, std::string_view client);

    /// Writes a refusal line (rate-limited) and gives the plain-text answer.
    ws::HttpResponse refuse(unsigned status, std::string_view reason, std::string_view client);

    bool tokens_on() const { return tokens_ != nullptr; }

    /// Reads the token key file again; on failure keeps the old key and
    /// throws, naming the file.
    void reload();

private:
    RequestGateSettings settings_;
    std::unique_ptr<const TokenVerifier> tokens_;  // none: tokens off
    text::RefusalLog& refusals_;
    ConnectionLimits limits_;
};

/// The value of the first header `name` (any case), if any.
std::optional<std::string_view> header_value(const ws::HttpHeaders& headers, std::string_view name);

}  // namespace access_control
