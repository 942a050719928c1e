#pragma once

// Where Redis is, who we are to it, and how long we wait for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace redis {

class TlsClient;

struct Endpoint {
    std::string host;  ///< a name or a numeric address (IPv6 without brackets)
    std::uint16_t port = 6379;
    int db = 0;
    /// Speak TLS (rediss://), verifying Redis's certificate and host name.
    bool tls = false;
    /// AUTH runs first on every connection when `password` is set; with
    /// `user` too, as that ACL user, else as the default user.
    std::string user;
    std::string password;
    /// The CAs and client certificate for TLS; none: the system's CAs and no
    /// client certificate.
    std::shared_ptr<const TlsClient> tls_client;

    /// How errors and the console name it, never with the password:
    /// "host:port" ("[v6]:port") for plain Redis without credentials, as
    /// always; otherwise "redis://user:***@host:port/db" (rediss:// for TLS).
    std::string to_string() const;
};

/// Parses "redis[s]://[[USER]:PASSWORD@]HOST[:PORT][/DB]" (HOST may be
/// "[v6]"; USER and PASSWORD may be percent-encoded; "USER@" alone names the
/// user of a password given elsewhere). Throws std::invalid_argument naming
/// the address (its password masked) and what is wrong with it.
Endpoint parse_url(std::string_view url);

/// `url` with whatever precedes its last '@' after the scheme masked, for
/// messages about an address that may not even parse.
std::string redact_url(std::string_view url);

using namespace std::chrono_literals;

struct Options {
    /// Limit for resolving, connecting and the TLS handshake (AUTH and
    /// SELECT are then commands like any other).
    std::chrono::milliseconds connect_timeout = 2s;
    /// Limit for each reply. Redis answers in order, so a reply that is late
    /// holds up every later one: the connection is then dropped.
    std::chrono::milliseconds command_timeout = 2s;
};

}  // namespace redis
