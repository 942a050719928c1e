/*
 * Counts open connections in total and per address. The per-address map is touched only when that
 * limit is set, so release returns early in the same case and open_from then reports 0.
 */
#include "access/connection_limits.hpp"

#include <cassert>

namespace access_control {

ConnectionLimits::Admission ConnectionLimits::admit(std::string_view address) {
    // The total limit is checked first, so a full server answers server_full even for an address
    // already at its own limit.
    if (max_connections_ != 0 && open_ >= max_connections_) return Admission::server_full;
    if (max_per_address_ != 0) {
        const auto found = per_address_.find(address);
        const std::size_t count = found == per_address_.end() ? 0 : found->second;
        if (count >= max_per_address_) return Admission::address_full;
        if (found == per_address_.end())
            per_address_.emplace(std::string(address), 1);
        else
            ++found->second;
    }
    ++open_;
    return Admission::admitted;
}

void ConnectionLimits::release(std::string_view address) {
    assert(open_ > 0);
    --open_;
    if (max_per_address_ == 0) return;
    const auto found = per_address_.find(address);
    assert(found != per_address_.end());
    if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

std::size_t ConnectionLimits::open_from(std::string_view address) const {
    const auto found = per_address_.find(address);
    return found == per_address_.end() ? 0 : found->second;
}

}  // namespace access_control
