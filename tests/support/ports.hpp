#pragma once

// Loopback ports for tests that start servers.

#include <cstdint>

namespace support {

/// A TCP port that was free a moment ago on every IPv4 address and on
/// every IPv6 address (bound on 0.0.0.0 and [::], then released).
std::uint16_t free_port();

/// Holds listening sockets on 127.0.0.1 and [::] (IPv6 only) on one port
/// while it lives, so that a server asked to bind it fails.
class PortHolder {
public:
    PortHolder();
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int v4_fd_ = -1;
    int v6_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace support
