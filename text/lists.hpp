#pragma once

// The comma-separated lists of options and HTTP headers: entries trimmed of
// the blanks around them (HTTP's optional whitespace), empty ones left out.

#include <string_view>
#include <vector>

namespace text {

/// `s` without the spaces and tabs at either end.
constexpr std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// The non-empty entries of a comma-separated list, trimmed, in order. The
/// views point into `list`.
inline std::vector<std::string_view> comma_list(std::string_view list) {
    std::vector<std::string_view> entries;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto entry = trim_blanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (!entry.empty()) entries.push_back(entry);
    }
    return entries;
}

}  // namespace text
