#pragma once

// IP addresses and CIDR ranges as texts from the command line and from
// headers. IPv4 addresses are kept in their IPv4-mapped IPv6 form, so
// "::ffff:10.0.0.1" and "10.0.0.1" are one address and match the same ranges.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace access_control {

struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d

    /// Numeric text of an IPv4 or IPv6 address (no port, brackets or zone);
    /// nullopt for anything else.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const;
    /// Dotted text for IPv4 (mapped or not), inet_ntop's form for IPv6.
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

/// The one text of an address, so that the same client counts once whatever
/// form it came in; nullopt when `text` is no address.
std::optional<std::string> canonical_address(std::string_view text);

class AddressRanges {
public:
    AddressRanges() = default;

    /// A comma-separated list of addresses and CIDR ranges ("10.0.0.0/8",
    /// "::1", "fd00::/8"); blanks around entries are ignored, host bits of a
    /// range are ignored. Throws std::invalid_argument naming a bad entry.
    static AddressRanges parse(std::string_view list);

    bool empty() const { return ranges_.empty(); }
    bool contains(const IpAddress& address) const;
    /// False when `address` is no address.
    bool contains(std::string_view address) const;

private:
    struct Range {
        IpAddress network;
        unsigned prefix = 0;  // of the 128 bits
    };
    std::vector<Range> ranges_;
};

}  // namespace access_control
