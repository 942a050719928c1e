#pragma once

// One-shot HTTP requests for integration tests (health route, requests that
// are no WebSocket upgrade). Beast stays in the .cpp file.

#include "support/ws_client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    std::string reason;
    unsigned version = 11;   // 10 or 11
    HttpHeaderList headers;  // in arrival order
    std::string body;

    /// First header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

/// Sends `raw_request` byte for byte on a new connection and reads one reply.
/// The reply to a request that starts with "HEAD " is read without a body.
/// Throws std::runtime_error when the connection fails or ends before a whole
/// reply has come, or when `timeout` passes.
HttpReply http_request_raw(const std::string& host, std::uint16_t port, std::string_view raw_request, bool tls = false,
                           std::chrono::milliseconds timeout = default_timeout);

/// Builds "METHOD target HTTP/1.1" with a Host header, the given headers and
/// `Connection: close` unless they name a Connection, then sends it as
/// http_request_raw() does.
HttpReply http_request(const std::string& host, std::uint16_t port, std::string_view method, std::string_view target,
                       const HttpHeaderList& headers = {}, bool tls = false,
                       std::chrono::milliseconds timeout = default_timeout);

/// Headers of a valid WebSocket upgrade request, for checking that a hook
/// answers before the upgrade is judged.
HttpHeaderList websocket_upgrade_headers();

}  // namespace support
