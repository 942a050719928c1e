#pragma once

// How many connections may be open at once, in all and per client address.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace access_control {

class ConnectionLimits {
public:
    enum class Admission { admitted, server_full, address_full };

    /// 0 = unlimited, for either limit.
    ConnectionLimits(std::size_t max_connections, std::size_t max_per_address)
        : max_connections_(max_connections), max_per_address_(max_per_address) {}

    /// Counts a new connection from `address` unless a limit is reached (then
    /// nothing is counted). Each admitted connection needs one release().
    Admission admit(std::string_view address);
    void release(std::string_view address);

    std::size_t open() const { return open_; }
    std::size_t open_from(std::string_view address) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::size_t max_connections_;
    std::size_t max_per_address_;
    std::size_t open_ = 0;
    // Only addresses with open connections, so a stream of distinct
    // addresses leaves nothing behind.
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> per_address_;
};

}  // namespace access_control
