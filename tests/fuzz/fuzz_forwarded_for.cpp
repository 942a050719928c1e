// Address ranges and the X-Forwarded-For walk: trusted ranges on the first
// line, the socket's address on the second, header values on the rest.

#include "access/address_ranges.hpp"
#include "access/forwarded_for.hpp"
#include "fuzz_input.hpp"

#include <cstdlib>
#include <span>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = fuzz::lines(data, size);
    access_control::AddressRanges trusted;
    try {
        trusted = access_control::AddressRanges::parse(fields[0]);
    } catch (const std::invalid_argument&) {
        trusted = access_control::AddressRanges::parse("127.0.0.1,::1,10.0.0.0/8");
    }
    const auto peer = fields.size() > 1 ? fields[1] : std::string_view("127.0.0.1");
    const auto headers = fields.size() > 2 ? std::span(fields).subspan(2) : std::span<const std::string_view>();
    const auto client = access_control::client_address(peer, headers, trusted);
    // Either the socket's own text, or an address in canonical form.
    if (client != peer && access_control::canonical_address(client) != client) std::abort();
    if (const auto canonical = access_control::canonical_address(peer)) {
        if (trusted.contains(peer) != trusted.contains(*canonical)) std::abort();
    }
    return 0;
}
