#pragma once

// Cutting the texts of options, HTTP headers and cluster messages into their
// words: comma-separated lists, whose entries are trimmed of the blanks around
// them (HTTP's optional whitespace), and space-separated words.

#include <cstddef>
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

/// Cuts the next word, up to a single space or the end, off `rest`.
constexpr std::string_view cut_word(std::string_view& rest) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

}  // namespace text
