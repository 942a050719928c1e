/*
 * Walks the forwarded-for entries from the nearest hop back, stopping at the first untrusted or
 * unparsable one.
 */
#include "access/forwarded_for.hpp"

#include "text/words.hpp"

#include <vector>

namespace access_control {

std::string client_address(std::string_view peer, std::span<const std::string_view> forwarded_for,
                           const AddressRanges& trusted) {
    if (trusted.empty() || !trusted.contains(peer)) return std::string(peer);
    std::string proxy(peer);
    for (auto header = forwarded_for.rbegin(); header != forwarded_for.rend(); ++header) {
        // From the right: the nearest hop first.
        const std::vector<std::string_view> entries = text::comma_list(*header);
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            const auto address = IpAddress::parse(*entry);
            if (!address) return proxy;
            if (!trusted.contains(*address)) return address->to_string();
            // Remembered so that an unparsable entry further left answers with this trusted hop
            // rather than the peer.
            proxy = address->to_string();
        }
    }
    return proxy;
}

}  // namespace access_control
