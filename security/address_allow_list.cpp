/*
 * Turns each allow-list entry into a byte array, a family flag and a prefix length, and matches a
 * peer's numeric host text by comparing its leading prefix bits. A peer carried in an IPv4-mapped
 * IPv6 address is first reduced to its IPv4 form, while a range keeps the family it was written
 * in. An empty list allows nobody.
 */
#include "security/address_allow_list.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace security {

namespace {

struct Address {
    // Network byte order. An IPv4 address fills only the first four bytes, and the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
};

std::optional<Address> parse_address(const std::string& text) {
    Address address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.v6 = true;
        // ::ffff:a.b.c.d is an IPv4 client seen through an IPv6 socket.
        static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address.bytes.data(), mapped_prefix, sizeof mapped_prefix) == 0) {
            std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
            std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
            address.v6 = false;
        }
        return address;
    }
    return std::nullopt;
}

}  // namespace

AddressRange AddressRange::parse(std::string_view text) {
    const auto fail = [&](const char* why) {
        return std::invalid_argument("'" + std::string(text) + "' is not an address or CIDR range: " + why);
    };
    const auto slash = text.find('/');
    const std::string host(text.substr(0, slash));
    // Parsed as written: a mapped IPv6 range stays IPv6 so its prefix length keeps its meaning.
    Address address;
    if (::inet_pton(AF_INET, host.c_str(), address.bytes.data()) == 1) {
        address.v6 = false;
    } else if (::inet_pton(AF_INET6, host.c_str(), address.bytes.data()) == 1) {
        address.v6 = true;
    } else {
        throw fail("no numeric IPv4 or IPv6 address");
    }
    const unsigned bits = address.v6 ? 128 : 32;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view length = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
        if (length.empty() || ec != std::errc() || end != length.data() + length.size() || prefix > bits)
            throw fail(address.v6 ? "the prefix length must be 0-128" : "the prefix length must be 0-32");
    }
    AddressRange range;
    range.bytes_ = address.bytes;
    range.v6_ = address.v6;
    range.prefix_ = prefix;
    return range;
}

bool AddressRange::contains(std::string_view host) const {
    const auto address = parse_address(std::string(host));
    if (!address || address->v6 != v6_) return false;
    // Example: prefix 20 gives two whole bytes, then four bits of the third masked with 0xf0.
    // Prefix 128 gives sixteen whole bytes and returns before reading past the array.
    const unsigned whole = prefix_ / 8, rest = prefix_ % 8;
    if (!std::equal(bytes_.begin(), bytes_.begin() + whole, address->bytes.begin())) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (bytes_[whole] & mask) == (address->bytes[whole] & mask);
}

AddressAllowList::AddressAllowList(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) ranges_.push_back(AddressRange::parse(entry));
}

bool AddressAllowList::allows(const ws::RemoteAddress& client) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const AddressRange& range) { return range.contains(client.host); });
}

}  // namespace security
