#pragma once

// The client's address behind trusted reverse proxies, from X-Forwarded-For.

#include "access/address_ranges.hpp"

#include <span>
#include <string>
#include <string_view>

namespace access_control {

/// The address a connection counts and logs as. `peer` is the socket's
/// address text; `forwarded_for` holds the values of every X-Forwarded-For
/// header of the request, in order (together they are one comma-separated
/// list). When `peer` is not in `trusted`, it is the answer and the headers,
/// which anyone can write, are ignored. Otherwise the list is walked from the
/// right, each proxy having appended the address it saw: the first entry
/// that is not itself trusted is the client, so entries a client wrote on
/// the left change nothing. If every entry is trusted, the left-most is the
/// client. An entry that is no address stops the walk: nothing left of it can
/// be believed, and the answer is the trusted proxy that handed it on (the
/// last entry passed, or `peer`). Empty list elements are skipped. Addresses
/// taken from the header come back in canonical form.
std::string client_address(std::string_view peer, std::span<const std::string_view> forwarded_for,
                           const AddressRanges& trusted);

}  // namespace access_control
