#pragma once

// UTF-8 walking without building a u32string. Bytes that do not start a valid
// sequence stand for themselves as surrogate escapes U+DC00 + byte, so any byte
// string decodes and re-encodes to the same bytes.

#include <cstddef>
#include <string_view>

namespace text::utf8 {

/// One code point and the number of bytes it took.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

/// Decodes the code point starting at `pos` (pos < s.size()). Strict UTF-8:
/// overlong forms, encoded surrogates and values above U+10FFFF are invalid,
/// and an invalid sequence yields only its first byte as an escape.
Decoded decode_one(std::string_view s, std::size_t pos);

}  // namespace text::utf8
