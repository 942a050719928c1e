#pragma once

// How values are written into log lines and replies: the plain form ({}) and
// the quoted representation ({!r}) of texts, integers, the absent value,
// byte strings and values of other layers; template filling; whitespace
// splitting.
// Pure functions, no I/O.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace text {

/// The absent value; shows as None.
struct Absent {};

/// A byte string (a binary WebSocket message); shows as b'...'.
struct Bytes {
    std::string_view data;
};

/// A value of a type this layer does not know (a remote address), with the
/// function that writes its quoted representation, which is also its plain
/// form. The layer that shows such a type gives an overload of value() for
/// it in the type's namespace, where format() finds it.
struct Shown {
    const void* object;
    void (*append_repr)(std::string& out, const void* object);
};

/// A value that can fill a placeholder. Text is UTF-8; bytes that are not
/// valid UTF-8 stand for themselves (surrogate escapes U+DC80..U+DCFF).
using Value = std::variant<Absent, std::string_view, long long, Shown, Bytes>;

inline Value value(std::string_view s) { return s; }
inline Value value(const std::string& s) { return std::string_view(s); }
inline Value value(const char* s) { return std::string_view(s); }
inline Value value(long long n) { return n; }
inline Value value(int n) { return static_cast<long long>(n); }
inline Value value(long n) { return static_cast<long long>(n); }
inline Value value(unsigned n) { return static_cast<long long>(n); }
inline Value value(unsigned long n) { return static_cast<long long>(n); }  // counts and sizes
inline Value value(unsigned long long n) { return static_cast<long long>(n); }
inline Value value(Shown s) { return s; }
inline Value value(Bytes b) { return b; }
inline Value value(Absent a) { return a; }

/// What {} inserts.
std::string plain(const Value& v);
/// What {!r} inserts.
std::string repr(const Value& v);

/// The same forms appended to `out`, for building a line without temporaries.
void append_plain(std::string& out, const Value& v);
void append_repr(std::string& out, const Value& v);

/// Fills `{}` and `{!r}` from left to right, each taking the next argument.
std::string fill(std::string_view templ, std::initializer_list<Value> args);

/// The same, appended to `out`. On a placeholder count that does not match
/// the arguments it throws, and `out` may then hold part of the text.
void append_fill(std::string& out, std::string_view templ, std::initializer_list<Value> args);

/// Variadic convenience: fill("ERROR peer {!r} not found", id).
template <class... Args>
std::string format(std::string_view templ, const Args&... args) {
    return fill(templ, {value(args)...});
}

/// Whitespace split of a UTF-8 text; maxsplit < 0 means no limit. With a limit
/// the last word is the untouched rest of the text (inner and trailing
/// whitespace kept). Views point into `s`.
std::vector<std::string_view> split(std::string_view s, int maxsplit = -1);

/// The same for a byte string, whose whitespace is ASCII (0x09..0x0D, 0x20).
std::vector<std::string_view> split_bytes(std::string_view s, int maxsplit = -1);

/// True for a code point of the whitespace set used by split().
bool is_whitespace(char32_t c);

/// True unless the Unicode 11.0.0 general category is Cc, Cf, Cs, Co, Cn, Zl,
/// Zp or Zs; U+0020 is printable.
bool is_printable(char32_t c);

/// Decodes UTF-8 into code points; each byte of an invalid sequence becomes
/// the surrogate escape U+DC00 + byte.
std::u32string decode_utf8(std::string_view s);

}  // namespace text
