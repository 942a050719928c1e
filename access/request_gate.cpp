/*
 * Runs an upgrade request through its checks in a fixed order. The client address is worked out
 * first so that every refusal is logged under it, then come Origin, token and, last, the
 * connection limits, so a request refused earlier never takes a slot. An admitted request carries
 * an Admission as its context, and when the last holder lets it go, its destructor releases the
 * counted slot.
 */
#include "access/request_gate.hpp"

#include "access/forwarded_for.hpp"
#include "access/token_extraction.hpp"

#include <strings.h>

#include <utility>
#include <vector>

namespace access_control {

std::optional<std::string_view> header_value(const ws::HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return std::nullopt;
}

RequestGate::RequestGate(RequestGateSettings settings, text::RefusalLog& refusals)
    : settings_(std::move(settings)),
      refusals_(refusals),
      limits_(settings_.max_connections, settings_.max_connections_per_address) {
    reload();
}

void RequestGate::reload() {
    if (settings_.token_secret_file.empty()) return;
    // If from_file throws, the assignment never happens and the old verifier stays in place.
    tokens_ = std::make_unique<const TokenVerifier>(TokenVerifier::from_file(settings_.token_secret_file));
}

bool RequestGate::passes_everything() const {
    return settings_.origins.allows_any() && !tokens_ && settings_.trusted_proxies.empty() &&
           settings_.max_connections == 0 && settings_.max_connections_per_address == 0;
}

std::string RequestGate::client_address(const ws::HttpHeaders& headers, const ws::RemoteAddress& peer) const {
    // Without trusted proxies the headers are never read and the socket's host is the answer.
    if (settings_.trusted_proxies.empty()) return peer.host;
    // Several X-Forwarded-For headers are one list, in order.
    std::vector<std::string_view> forwarded;
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), "X-Forwarded-For") == 0) forwarded.push_back(value);
    return access_control::client_address(peer.host, forwarded, settings_.trusted_proxies);
}

ws::HttpResponse RequestGate::refuse(unsigned status, std::string_view reason, std::string_view client) {
    refusals_.refuse(reason, client, text::RefusalLog::clock::now());
    return ws::HttpResponse{status, {{"Content-Type", "text/plain"}}, std::string(reason) + "\n"};
}

std::optional<ws::HttpResponse> RequestGate::check_origin(const ws::HttpHeaders& headers, std::string_view client) {
    if (settings_.origins.allows(header_value(headers, "Origin"))) return std::nullopt;
    return refuse(403, "origin not allowed", client);
}

RequestGate::TokenResult RequestGate::check_token(std::string_view target, const ws::HttpHeaders& headers,
                                                  std::string_view client) {
    // Tokens off: neither claims nor a refusal.
    if (!tokens_) return {};
    const auto token = find_token(target, header_value(headers, "Authorization"));
    if (!token) return {std::nullopt, refuse(401, token_refusal::MISSING, client)};
    TokenCheck check = tokens_->verify(*token);
    if (!check.valid()) return {std::nullopt, refuse(401, check.reason, client)};
    return {std::move(check.claims), std::nullopt};
}

ws::RequestVerdict RequestGate::judge(std::string_view target, const ws::HttpHeaders& headers,
                                      const ws::RemoteAddress& peer) {
    ws::RequestVerdict verdict;
    std::string client = client_address(headers, peer);
    if (auto refusal = check_origin(headers, client)) return *refusal;
    auto token = check_token(target, headers, client);
    if (token.refusal) return std::move(*token.refusal);

    ConnectionLimits* counted = nullptr;
    // With both limits at 0 nothing is counted and counted stays null, so the Admission releases
    // nothing when it ends.
    if (settings_.max_connections != 0 || settings_.max_connections_per_address != 0) {
        switch (limits_.admit(client)) {
        case ConnectionLimits::Admission::server_full: return refuse(503, "too many connections", client);
        case ConnectionLimits::Admission::address_full:
            return refuse(429, "too many connections from this address", client);
        case ConnectionLimits::Admission::admitted: counted = &limits_; break;
        }
    }
    // Only a client that differs from the socket's peer is passed on as the connection's address.
    if (client != peer.host) {
        ws::RemoteAddress relayed;
        relayed.host = client;
        // Addresses taken from the header come back canonical, so IPv4 text holds no colon and a
        // colon marks IPv6.
        relayed.is_v6 = client.find(':') != std::string::npos;
        verdict.client = std::move(relayed);
    }
    verdict.context = std::make_shared<const Admission>(std::move(token.claims), std::move(client), counted);
    return verdict;
}

}  // namespace access_control
