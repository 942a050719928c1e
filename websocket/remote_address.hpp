#pragma once

#include <cstdint>
#include <string>

namespace ws {

/// The peer's socket address as the operating system reports it: an IPv4
/// pair (host, port) or an IPv6 quadruple (host, port, flowinfo, scope_id).
/// `host` is numeric text exactly as inet_ntop writes it, with no zone suffix.
struct RemoteAddress {
    std::string host;
    std::uint16_t port = 0;
    bool is_v6 = false;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only
};

}  // namespace ws
