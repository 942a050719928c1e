#pragma once

// Where Redis is and how long we wait for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace redis {

struct Endpoint {
    std::string host;  ///< a name or a numeric address (IPv6 without brackets)
    std::uint16_t port = 6379;
    int db = 0;

    /// "host:port" ("[v6]:port"), the form error messages use.
    std::string to_string() const;
};

/// Parses "redis://HOST:PORT[/DB]" (HOST may be "[v6]"). Throws
/// std::invalid_argument naming the address and what is wrong with it.
Endpoint parse_url(std::string_view url);

using namespace std::chrono_literals;

struct Options {
    /// Limit for resolving and connecting (selecting the database is then a
    /// command like any other).
    std::chrono::milliseconds connect_timeout = 2s;
    /// Limit for each reply. Redis answers in order, so a reply that is late
    /// holds up every later one: the connection is then dropped.
    std::chrono::milliseconds command_timeout = 2s;
};

}  // namespace redis
