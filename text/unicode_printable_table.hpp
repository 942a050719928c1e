#pragma once

// The generated table behind text::is_printable (see
// tools/unicode/generate_printable_table.mjs).

#include <span>

namespace text::detail {

/// An inclusive range of code points.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

/// Code points that are not printable, sorted and disjoint.
extern const std::span<const CodePointRange> non_printable_ranges;

}  // namespace text::detail
