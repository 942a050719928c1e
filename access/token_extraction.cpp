/*
 * Finds a token either in an Authorization Bearer header or in the token parameter of the request
 * target's query; the header wins when it yields one.
 */
#include "access/token_extraction.hpp"

#include "text/words.hpp"

namespace access_control {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "%3D" becomes '=', while "%zz" stays
        // as three characters.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> token_from_target(std::string_view target) {
    // The fragment is dropped before the query is looked for, so a '?' after '#' never counts.
    target = target.substr(0, target.find('#'));
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    auto query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto parameter = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto equals = parameter.find('=');
        // Names are decoded too, so "tok%65n=..." is taken as the token. A parameter without '='
        // is skipped.
        if (equals == std::string_view::npos || percent_decode(parameter.substr(0, equals)) != "token") continue;
        auto value = percent_decode(parameter.substr(equals + 1));
        // The first token parameter decides: an empty one ends the search instead of trying later
        // ones.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> token_from_authorization(std::string_view value) {
    value = text::trim_blanks(value);
    constexpr std::string_view scheme = "bearer";
    // Requiring more than the scheme's six characters keeps rest from being empty, so front()
    // below has a character to read.
    if (value.size() <= scheme.size() || !equals_ignoring_case(value.substr(0, scheme.size()), scheme))
        return std::nullopt;
    const auto rest = value.substr(scheme.size());
    // A blank must follow the scheme, so "Bearerabc" is refused.
    if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
    const auto token = text::trim_blanks(rest);
    if (token.empty()) return std::nullopt;
    return token;
}

std::optional<std::string> find_token(std::string_view target, std::optional<std::string_view> authorization) {
    if (authorization) {
        // A header with another scheme yields nothing here, and the query is tried instead.
        if (const auto token = token_from_authorization(*authorization)) return std::string(*token);
    }
    return token_from_target(target);
}

}  // namespace access_control
