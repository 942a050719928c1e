/*
 * Decodes strict UTF-8 one code point at a time. The lead byte picks the sequence length and the
 * range its second byte must fall in, and a sequence that fails yields its lead byte alone as the
 * escape U+DC00 + byte. decode_utf8() repeats this across a whole string.
 */
#include "text/utf8.hpp"

#include "text/text_forms.hpp"

namespace text::utf8 {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_one(std::string_view s, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) return {lead, 1};
    // E.g. a stray 0xFF gives U+DCFF with length 1.
    const Decoded escape{static_cast<char32_t>(0xDC00 + lead), 1};
    const std::size_t left = s.size() - pos;

    // C0 and C1 could only encode ASCII as overlong forms, so they fall through to the escape.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !is_continuation(at(pos + 1))) return escape;
        // E.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, U+00E9.
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (at(pos + 1) & 0x3F)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // A truncated sequence escapes only its lead. The bytes after it are decoded afresh on
        // later calls, where a continuation byte becomes its own escape.
        if (left < 3) return escape;
        const unsigned char b1 = at(pos + 1);
        // E0 needs A0..BF (no overlong form), ED needs 80..9F (no surrogates).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (b1 < low || b1 > high || !is_continuation(at(pos + 2))) return escape;
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(pos + 2) & 0x3F)), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4) return escape;
        const unsigned char b1 = at(pos + 1);
        // F0 needs 90..BF (no overlong form), F4 needs 80..8F (at most U+10FFFF).
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (b1 < low || b1 > high || !is_continuation(at(pos + 2)) || !is_continuation(at(pos + 3))) return escape;
        return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
                                      (at(pos + 3) & 0x3F)),
                4};
    }
    return escape;
}

}  // namespace text::utf8

namespace text {

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so s.size() bounds the output.
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const auto [c, length] = utf8::decode_one(s, pos);
        out.push_back(c);
        pos += length;
    }
    return out;
}

}  // namespace text
