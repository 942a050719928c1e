#include "redis/endpoint.hpp"

#include <charconv>
#include <stdexcept>

namespace redis {

namespace {

constexpr std::string_view plain_scheme = "redis://";
constexpr std::string_view tls_scheme = "rediss://";

/// User names are shown percent-encoded, so that the shown form is itself an address.
std::string encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Percent-decodes `text`; false on a '%' not followed by two hex digits.
bool decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

template <class Int>
bool parse_number(std::string_view text, Int& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string Endpoint::to_string() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string host_port = (v6 ? '[' + host + ']' : host) + ':' + std::to_string(port);
    if (!tls && user.empty() && password.empty()) return host_port;
    std::string out(tls ? tls_scheme : plain_scheme);
    if (!user.empty() || !password.empty()) {
        out += encoded(user);
        if (!password.empty()) out += ":***";
        out += '@';
    }
    return out + host_port + '/' + std::to_string(db);
}

std::string redact_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    const std::string_view userinfo = url.substr(start, at - start);
    const auto colon = userinfo.find(':');
    // Without a ':' the part may be a password written where a user goes.
    const std::string shown = colon == std::string_view::npos ? "***" : std::string(userinfo.substr(0, colon)) + ":***";
    return std::string(url.substr(0, start)) + shown + std::string(url.substr(at));
}

Endpoint parse_url(std::string_view url) {
    const auto fail = [url](const char* why) {
        return std::invalid_argument("invalid Redis address '" + redact_url(url) + "': " + why);
    };
    Endpoint endpoint;
    std::string_view rest;
    if (url.starts_with(plain_scheme)) {
        rest = url.substr(plain_scheme.size());
    } else if (url.starts_with(tls_scheme)) {
        endpoint.tls = true;
        rest = url.substr(tls_scheme.size());
    } else {
        throw fail("expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or rediss://... for TLS");
    }

    // The last '@': a host, port or database never holds one, and a password
    // written without percent-encoding still comes out whole.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = userinfo.find(':');
        if (!decode(userinfo.substr(0, colon), endpoint.user))
            throw fail("the user has a '%' that is not followed by two hex digits");
        if (colon == std::string_view::npos) {
            if (endpoint.user.empty()) throw fail("nothing before '@'");
        } else {
            if (!decode(userinfo.substr(colon + 1), endpoint.password))
                throw fail("the password has a '%' that is not followed by two hex digits");
            if (endpoint.password.empty()) throw fail("the password after ':' is empty");
        }
    }

    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        const std::string_view db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (!parse_number(db, endpoint.db) || endpoint.db < 0) throw fail("the database is not a number");
    }

    std::string_view port;
    bool has_port = false;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw fail("unclosed '['");
        endpoint.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) throw fail("expected ':' and a port after the address");
            port = rest.substr(1);
            has_port = true;
        }
    } else {
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            throw fail("an IPv6 address needs brackets");
        endpoint.host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            has_port = true;
        }
    }
    if (endpoint.host.empty()) throw fail("the host is empty");
    if (has_port && (!parse_number(port, endpoint.port) || endpoint.port == 0))
        throw fail("the port is not a number from 1 to 65535");
    return endpoint;
}

}  // namespace redis
