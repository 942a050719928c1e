/*
 * Reduces an Origin text to one normalised spelling and compares it with a list normalised the
 * same way at parse time. normalise_origin splits off the scheme at "://" and the port at the last
 * colon outside brackets. It checks each piece by the characters it may hold, then lower-cases
 * scheme and host; the port text is kept as written.
 */
#include "access/origin_allow_list.hpp"

#include "text/words.hpp"

#include <algorithm>
#include <stdexcept>

namespace access_control {

namespace {

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// A registered name or IPv4 address, or an IPv6 literal in brackets; only
// the characters those can hold, so no user part, path, query or blank.
bool is_host(std::string_view s) {
    if (s.empty()) return false;
    if (s.front() == '[') {
        // At least one character must stand between the brackets; inside them only hex digits,
        // colons and dots are allowed.
        if (s.size() < 3 || s.back() != ']') return false;
        return std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
            return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
        });
    }
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.'; });
}

bool is_port(std::string_view s) {
    // The length cap keeps stoul far from overflow before the 65535 bound is tested: "65536" is
    // refused, "8080" kept.
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), is_digit) &&
           std::stoul(std::string(s)) <= 65535;
}

}  // namespace

std::optional<std::string> normalise_origin(std::string_view origin) {
    if (origin == "null") return std::string(origin);
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto scheme = origin.substr(0, separator);
    auto authority = origin.substr(separator + 3);
    std::string_view port;
    // The port follows the last colon, unless that colon is inside an IPv6 literal.
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
        if (!is_port(port)) return std::nullopt;
    }
    if (!is_scheme(scheme) || !is_host(authority)) return std::nullopt;
    std::string normalised;
    normalised.reserve(origin.size());
    for (const char c : scheme) normalised.push_back(lower(c));
    normalised += "://";
    for (const char c : authority) normalised.push_back(lower(c));
    if (!port.empty()) {
        normalised.push_back(':');
        normalised += port;
    }
    return normalised;
}

OriginAllowList OriginAllowList::parse(std::string_view list) {
    OriginAllowList result;
    for (const std::string_view entry : text::comma_list(list)) {
        auto origin = normalise_origin(entry);
        if (!origin)
            throw std::invalid_argument("invalid origin '" + std::string(entry) +
                                        "' (expected scheme://host[:port] or null)");
        result.origins_.push_back(std::move(*origin));
    }
    return result;
}

bool OriginAllowList::allows(std::optional<std::string_view> origin) const {
    // An absent header or an empty list allows. A present header that does not normalise is
    // refused, since no listed entry can equal it.
    if (!origin || origins_.empty()) return true;
    const auto normalised = normalise_origin(*origin);
    return normalised && std::find(origins_.begin(), origins_.end(), *normalised) != origins_.end();
}

}  // namespace access_control
