#pragma once

// Console lines on standard output (fd 1). Line-buffered on a terminal,
// otherwise collected in memory and written in large blocks. A failed write
// drops the buffered lines: logging never stops or blocks the server.

#include "text/text_forms.hpp"

#include <initializer_list>
#include <string_view>

namespace console {

/// Decides the buffering mode from what fd 1 is; a closed fd 1 is pointed at
/// /dev/null first, so no later socket or file can take its place. Call once at
/// start, before anything opens a descriptor; calling again re-decides.
void init();

/// Writes `text` and `end` (UTF-8 bytes, unchanged) to standard output.
void print(std::string_view text, std::string_view end = "\n");

/// Writes the line text::fill(templ, args) would give, and a newline, filled
/// straight into the output buffer (no temporary string).
void print_filled(std::string_view templ, std::initializer_list<text::Value> args);

/// Variadic convenience: print_format("{} -> {}: {}", from, to, data).
template <class... Args>
void print_format(std::string_view templ, const Args&... args) {
    using text::value;  // and the value() of another layer's type, found by argument-dependent look-up
    print_filled(templ, {value(args)...});
}

/// Writes out everything buffered so far.
void flush();

}  // namespace console
