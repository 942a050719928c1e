/*
 * Parses address texts into one 16-byte form, with IPv4 stored behind the 12-byte mapped prefix.
 * It also turns comma lists into ranges, each a network and a prefix length counted over all 128
 * bits. Matching a range compares only the first prefix bits of the two 16-byte forms, so an IPv4
 * range and an IPv4-mapped IPv6 address meet in the same bytes. to_string and canonical_address
 * give back one text per address, whichever form it was written in.
 */
#include "access/address_ranges.hpp"

#include "text/words.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace access_control {

namespace {

constexpr std::array<std::uint8_t, 12> v4_mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares whole bytes first, then the top bits of the next byte. For prefix 108 (an IPv4 /12), 13
// bytes are compared and the 14th under mask 0xf0. A prefix of 0 compares nothing and matches
// every address. A multiple of 8, 128 included, returns before bytes[whole] is read.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned prefix) {
    const unsigned whole = prefix / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
    if (prefix % 8 == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - prefix % 8));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // Longer than any numeric form: refused before it is copied.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string; the size check above leaves room for the terminator.
    char buffer[INET6_ADDRSTRLEN];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    if (text.find(':') == std::string_view::npos) {
        std::uint8_t v4[4];
        if (inet_pton(AF_INET, buffer, v4) != 1) return std::nullopt;
        std::copy(v4_mapped_prefix.begin(), v4_mapped_prefix.end(), address.bytes.begin());
        std::copy(v4, v4 + 4, address.bytes.begin() + 12);
        return address;
    }
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    return address;
}

bool IpAddress::is_v4() const { return std::equal(v4_mapped_prefix.begin(), v4_mapped_prefix.end(), bytes.begin()); }

std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN];
    const char* written = is_v4() ? inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer)
                                  : inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    return written ? std::string(written) : std::string();
}

std::optional<std::string> canonical_address(std::string_view text) {
    const auto address = IpAddress::parse(text);
    if (!address) return std::nullopt;
    return address->to_string();
}

AddressRanges AddressRanges::parse(std::string_view list) {
    AddressRanges result;
    for (const std::string_view entry : text::comma_list(list)) {
        const auto invalid = [&] {
            return std::invalid_argument("invalid address or range '" + std::string(entry) + "'");
        };
        const auto slash = entry.find('/');
        const auto network = IpAddress::parse(entry.substr(0, slash));
        if (!network) throw invalid();
        // An IPv4 prefix counts from the start of the mapped form.
        const unsigned offset = entry.substr(0, slash).find(':') == std::string_view::npos ? 96 : 0;
        unsigned prefix = 128;
        if (slash != std::string_view::npos) {
            const auto digits = entry.substr(slash + 1);
            unsigned bits = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || bits > 128 - offset)
                throw invalid();
            prefix = offset + bits;
        }
        result.ranges_.push_back({*network, prefix});
    }
    return result;
}

bool AddressRanges::contains(const IpAddress& address) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const Range& range) { return same_prefix(address, range.network, range.prefix); });
}

bool AddressRanges::contains(std::string_view address) const {
    const auto parsed = IpAddress::parse(address);
    return parsed && contains(*parsed);
}

}  // namespace access_control
