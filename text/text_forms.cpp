/*
 * Builds the plain ({}) and quoted ({!r}) forms of Values and fills templates with them, appending
 * into one caller-owned string. append_fill() walks the template and hands each placeholder the
 * next argument through append_plain() or append_repr(). append_repr() dispatches on the variant:
 * texts are decoded with utf8::decode_one() and tested with is_printable(), and byte strings are
 * escaped byte by byte. split() and split_bytes() share one word-cutting loop and differ only in
 * the function that measures whitespace at a byte offset.
 */
#include "text/text_forms.hpp"

#include "text/unicode_printable_table.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace text {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, char prefix, char32_t c, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex_digits[(c >> shift) & 0xF]);
}

void append_integer(std::string& out, long long n) {
    // 24 chars hold any long long, which needs at most 19 digits and a sign, so to_chars cannot
    // run out of room.
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), n);
    out.append(digits, result.ptr);
}

// Single quote unless the data holds a single quote and no double quote.
char choose_quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    // E.g. it's is quoted with '"' so the apostrophe needs no escape; a text holding both kinds
    // keeps ' and escapes its single quotes.
    return has_single && s.find('"') == std::string_view::npos ? '"' : '\'';
}

bool is_plain_ascii(unsigned char b, char quote) {
    return b >= 0x20 && b < 0x7F && b != static_cast<unsigned char>(quote) && b != '\\';
}

// Escapes shared by texts and byte strings for a byte below 0x80; returns false
// for a byte the caller must handle (0x80 and up).
bool append_ascii_escaped(std::string& out, unsigned char b, char quote) {
    if (b >= 0x80) return false;
    if (b == static_cast<unsigned char>(quote) || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
    } else if (b == '\t') {
        out.append("\\t");
    } else if (b == '\n') {
        out.append("\\n");
    } else if (b == '\r') {
        out.append("\\r");
    } else if (b < 0x20 || b == 0x7F) {
        append_hex(out, 'x', b, 2);
    } else {
        out.push_back(static_cast<char>(b));
    }
    return true;
}

void append_text_repr(std::string& out, std::string_view s) {
    const char quote = choose_quote(s);
    out.reserve(out.size() + s.size() + 2);
    out.push_back(quote);
    for (std::size_t pos = 0; pos < s.size();) {
        // Runs of characters that stand for themselves are copied in one go.
        const std::size_t run_start = pos;
        while (pos < s.size() && is_plain_ascii(static_cast<unsigned char>(s[pos]), quote)) ++pos;
        out.append(s.substr(run_start, pos - run_start));
        if (pos == s.size()) break;
        if (append_ascii_escaped(out, static_cast<unsigned char>(s[pos]), quote)) {
            ++pos;
            continue;
        }
        const auto [c, length] = utf8::decode_one(s, pos);
        if (is_printable(c))
            out.append(s.substr(pos, length));
        else if (c <= 0xFF)
            append_hex(out, 'x', c, 2);
        else if (c <= 0xFFFF)
            append_hex(out, 'u', c, 4);
        else
            append_hex(out, 'U', c, 8);
        pos += length;
    }
    out.push_back(quote);
}

void append_bytes_repr(std::string& out, std::string_view s) {
    const char quote = choose_quote(s);
    out.reserve(out.size() + s.size() + 3);
    out.push_back('b');
    out.push_back(quote);
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes from 0x80 are never decoded: each one is written as \xNN.
        if (!append_ascii_escaped(out, b, quote)) append_hex(out, 'x', b, 2);
    }
    out.push_back(quote);
}

// A cheap upper bound guess for reserving; exactness does not matter.
std::size_t estimated_size(const Value& v) {
    // +2 covers the quotes and +3 covers b and the quotes; 24 covers every other kind.
    if (const auto* s = std::get_if<std::string_view>(&v)) return s->size() + 2;
    if (const auto* b = std::get_if<Bytes>(&v)) return b->data.size() + 3;
    return 24;
}

// Byte length of the whitespace code point at `pos`, 0 if there is none.
// Every whitespace sequence starts with a byte that never continues a valid
// UTF-8 sequence, so testing at every byte offset finds exactly the code
// points a full decode would find.
std::size_t text_whitespace_length(std::string_view s, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b = at(pos);
    if (b < 0x80) return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20) ? 1 : 0;
    // Checked before reading ahead, so a sequence cut off by the end of s is not whitespace.
    const std::size_t left = s.size() - pos;
    switch (b) {
    case 0xC2:  // U+0085, U+00A0
        return left >= 2 && (at(pos + 1) == 0x85 || at(pos + 1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
        return left >= 3 && at(pos + 1) == 0x9A && at(pos + 2) == 0x80 ? 3 : 0;
    case 0xE2: {
        if (left < 3) return 0;
        const unsigned char b1 = at(pos + 1), b2 = at(pos + 2);
        if (b1 == 0x80)  // U+2000..U+200A, U+2028, U+2029, U+202F
            return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
        // E2 81 9F is U+205F; any other E2 sequence is not whitespace.
        return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
    }
    case 0xE3:  // U+3000
        return left >= 3 && at(pos + 1) == 0x80 && at(pos + 2) == 0x80 ? 3 : 0;
    default: return 0;
    }
}

std::size_t ascii_whitespace_length(std::string_view s, std::size_t pos) {
    const char b = s[pos];
    return (b >= 0x09 && b <= 0x0D) || b == ' ' ? 1 : 0;
}

template <class WhitespaceLength>
std::vector<std::string_view> split_with(std::string_view s, int maxsplit, WhitespaceLength whitespace_length) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    const auto skip_whitespace = [&] {
        while (pos < s.size()) {
            const std::size_t n = whitespace_length(s, pos);
            if (n == 0) break;
            pos += n;
        }
    };
    // Cuts at most maxsplit words, then adds what is left as one last word; e.g. split("  a b  c
    // ", 1) gives "a" and "b  c ".
    while (maxsplit < 0 || words.size() < static_cast<std::size_t>(maxsplit)) {
        skip_whitespace();
        // An empty or all-whitespace text gives no words.
        if (pos == s.size()) return words;
        const std::size_t start = pos;
        while (pos < s.size() && whitespace_length(s, pos) == 0) ++pos;
        words.push_back(s.substr(start, pos - start));
    }
    skip_whitespace();
    // The rest is added only if anything but whitespace remains.
    if (pos < s.size()) words.push_back(s.substr(pos));
    return words;
}

}  // namespace

bool is_whitespace(char32_t c) {
    // The same code points that text_whitespace_length() recognises from their UTF-8 bytes; the
    // two must change together.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_printable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    if (c > 0x10FFFF) return false;
    const auto& ranges = detail::non_printable_ranges;
    // The last range whose first code point is not above c is the only candidate.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                        [](char32_t v, const detail::CodePointRange& r) { return v < r.first; });
    // upper_bound finds the first range starting above c, so the range before it is the only one
    // that can hold c. The ranges are sorted and disjoint, so c is printable when no range comes
    // before it or that range ends below c.
    return after == ranges.begin() || std::prev(after)->last < c;
}

void append_repr(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Shown writes through its own function pointer; the final branch is Bytes.
            if constexpr (std::is_same_v<T, Absent>)
                out.append("None");
            else if constexpr (std::is_same_v<T, std::string_view>)
                append_text_repr(out, x);
            else if constexpr (std::is_same_v<T, long long>)
                append_integer(out, x);
            else if constexpr (std::is_same_v<T, Shown>)
                x.append_repr(out, x.object);
            else
                append_bytes_repr(out, x.data);
        },
        v);
}

void append_plain(std::string& out, const Value& v) {
    // Only text has a plain form of its own; integers, None, byte strings and Shown values insert
    // their repr, e.g. 42 gives 42.
    if (const auto* s = std::get_if<std::string_view>(&v))
        out.append(*s);
    else
        append_repr(out, v);
}

std::string plain(const Value& v) {
    if (const auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
    std::string out;
    append_repr(out, v);
    return out;
}

std::string repr(const Value& v) {
    std::string out;
    append_repr(out, v);
    return out;
}

std::string fill(std::string_view templ, std::initializer_list<Value> args) {
    std::string out;
    append_fill(out, templ, args);
    return out;
}

void append_fill(std::string& out, std::string_view templ, std::initializer_list<Value> args) {
    std::size_t size = templ.size();
    // Reserves once for the whole line from estimated_size(); a wrong guess costs only a
    // reallocation.
    for (const Value& v : args) size += estimated_size(v);
    out.reserve(out.size() + size);

    auto next = args.begin();
    const auto take = [&]() -> const Value& {
        // Throws once the placeholders outrun the arguments; by then out already holds the text up
        // to that placeholder.
        if (next == args.end())
            throw std::invalid_argument("template \"" + std::string(templ) + "\" has more placeholders than the " +
                                        std::to_string(args.size()) + " values given");
        return *next++;
    };
    std::size_t pos = 0;
    while (pos < templ.size()) {
        const std::size_t brace = templ.find('{', pos);
        if (brace == std::string_view::npos) break;
        const std::string_view rest = templ.substr(brace);
        // E.g. fill("{} -> {!r}", {"a", "b"}) gives a -> 'b'.
        if (rest.starts_with("{}")) {
            out.append(templ.substr(pos, brace - pos));
            append_plain(out, take());
            pos = brace + 2;
        } else if (rest.starts_with("{!r}")) {
            out.append(templ.substr(pos, brace - pos));
            append_repr(out, take());
            pos = brace + 4;
        } else {
            // Not a placeholder: the brace is ordinary text.
            out.append(templ.substr(pos, brace + 1 - pos));
            pos = brace + 1;
        }
    }
    out.append(templ.substr(pos));
    // Leftover arguments are found only after the whole template has been appended.
    if (next != args.end())
        throw std::invalid_argument("template \"" + std::string(templ) + "\" has fewer placeholders than the " +
                                    std::to_string(args.size()) + " values given");
}

std::vector<std::string_view> split(std::string_view s, int maxsplit) {
    return split_with(s, maxsplit, text_whitespace_length);
}

std::vector<std::string_view> split_bytes(std::string_view s, int maxsplit) {
    return split_with(s, maxsplit, ascii_whitespace_length);
}

}  // namespace text
