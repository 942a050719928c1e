/*
 * Finds the client behind trusted proxies by walking X-Forwarded-For entries from the nearest hop
 * outward.
 */
#include "security/forwarded_for.hpp"

namespace security {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string client_address(std::string_view peer, std::span<const std::string_view> forwarded_for,
                           const AddressRanges& trusted) {
    // With no trusted ranges, or a peer outside them, the headers are not consulted at all.
    if (trusted.empty() || !trusted.contains(peer)) return std::string(peer);
    std::string proxy(peer);
    for (auto header = forwarded_for.rbegin(); header != forwarded_for.rend(); ++header) {
        std::string_view rest = *header;
        while (!rest.empty()) {
            const auto comma = rest.rfind(',');
            const auto entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
            if (entry.empty()) continue;
            const auto address = IpAddress::parse(entry);
            // An unparsable entry ends the walk at the last trusted hop seen.
            if (!address) return proxy;
            if (!trusted.contains(*address)) return address->to_string();
            proxy = address->to_string();
        }
    }
    return proxy;
}

}  // namespace security
