#include "redis/endpoint.hpp"

#include <charconv>
#include <stdexcept>

namespace redis {

std::string Endpoint::to_string() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? '[' + host + ']' : host) + ':' + std::to_string(port);
}

namespace {

template <class Int>
bool parse_number(std::string_view text, Int& value) {
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Endpoint parse_url(std::string_view url) {
    const auto fail = [url](const char* why) {
        return std::invalid_argument("invalid Redis address '" + std::string(url) + "': " + why);
    };
    constexpr std::string_view scheme = "redis://";
    if (!url.starts_with(scheme))
        throw fail("expected redis://HOST:PORT[/DB]");
    std::string_view rest = url.substr(scheme.size());

    Endpoint endpoint;
    std::string_view db;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (!parse_number(db, endpoint.db) || endpoint.db < 0)
            throw fail("the database is not a number");
    }

    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            throw fail("unclosed '['");
        endpoint.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.starts_with(':'))
            throw fail("expected ':' and a port after the address");
        port = rest.substr(1);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            throw fail("expected HOST:PORT");
        endpoint.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (endpoint.host.find(':') != std::string::npos)
            throw fail("an IPv6 address needs brackets");
    }
    if (endpoint.host.empty())
        throw fail("the host is empty");
    if (!parse_number(port, endpoint.port) || endpoint.port == 0)
        throw fail("the port is not a number from 1 to 65535");
    return endpoint;
}

}  // namespace redis
