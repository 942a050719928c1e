#pragma once

// The end-of-message UTF-8 check Beast 1.81 skips when a text message's last
// frame is empty. Beast checks every byte as it arrives (a sequence that can
// no longer become valid fails at once), so what can slip through is only a
// message that stops inside a sequence. Beast-free, so that it can be tested
// on its own.

#include <cstddef>
#include <string_view>

namespace ws::detail {

/// Whether `text` ends on a whole code point: its last lead byte is followed
/// by exactly the continuation bytes it announces. An empty text does.
constexpr bool ends_on_whole_code_point(std::string_view text) noexcept {
    std::size_t continuations = 0;
    for (std::size_t at = text.size(); at > 0 && continuations < 4; --at) {
        const auto byte = static_cast<unsigned char>(text[at - 1]);
        if ((byte & 0xC0) == 0x80) {
            ++continuations;
            continue;
        }
        const std::size_t length = byte < 0x80             ? 1
                                   : (byte & 0xE0) == 0xC0 ? 2
                                   : (byte & 0xF0) == 0xE0 ? 3
                                   : (byte & 0xF8) == 0xF0 ? 4
                                                           : 0;
        return length == continuations + 1;
    }
    // Only continuation bytes, or more of them than any sequence has.
    return continuations == 0;
}

}  // namespace ws::detail
