#pragma once

// Which close codes may travel in a Close frame. Beast-free, so that it can be
// tested on its own.

#include <cstdint>

namespace ws::detail {

/// Whether `code` may appear in a Close frame: the codes RFC 6455 defines for
/// use (1000-1003, 1007-1011), the two registered since that Beast accepts
/// (1012, 1013), and 3000-4999 for libraries and applications. Everything
/// else, 5000 and above included, is a protocol error when received and is
/// never sent.
constexpr bool close_code_allowed_on_wire(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

}  // namespace ws::detail
