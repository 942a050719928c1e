#pragma once

// Which clients may use a restricted route: a list of single addresses and
// CIDR ranges, IPv4 and IPv6, matched against the socket's peer address.

#include "websocket/remote_address.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace security {

/// One address ("10.1.2.3", "::1") or range ("10.0.0.0/8", "fd00::/8").
class AddressRange {
public:
    /// Throws std::invalid_argument naming `text` and what is wrong with it.
    static AddressRange parse(std::string_view text);

    /// Whether `host` (numeric text, as the layer gives it) lies in the range.
    /// An IPv4-mapped IPv6 address is matched as the IPv4 address it carries.
    bool contains(std::string_view host) const;

private:
    std::array<std::uint8_t, 16> bytes_{};
    bool v6_ = false;
    unsigned prefix_ = 0;  // leading bits that must match
};

class AddressAllowList {
public:
    AddressAllowList() = default;
    /// Throws std::invalid_argument on the first entry that is not an address or range.
    explicit AddressAllowList(const std::vector<std::string>& entries);

    bool allows(const ws::RemoteAddress& client) const;

private:
    std::vector<AddressRange> ranges_;
};

}  // namespace security
