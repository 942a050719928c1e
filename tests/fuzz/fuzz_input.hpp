#pragma once

// Cuts a fuzzer's input into lines, so one input can carry several fields
// (a configured list, then a header value, ...).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string_view> lines(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> result;
    while (true) {
        const auto newline = rest.find('\n');
        result.push_back(rest.substr(0, newline));
        if (newline == std::string_view::npos) return result;
        rest.remove_prefix(newline + 1);
    }
}

}  // namespace fuzz
