// Text forms: quoting, UTF-8 decoding, splitting and template filling on any
// bytes, as peer ids, room ids and messages reach them.

#include "text/text_forms.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    text::repr(text::value(input));
    text::plain(text::value(input));
    text::repr(text::Bytes{input});
    const auto code_points = text::decode_utf8(input);
    if (code_points.size() > input.size()) std::abort();
    for (const int limit : {-1, 0, 1, 2}) {
        for (const auto word : text::split(input, limit))
            if (word.empty() && limit < 0) std::abort();
        text::split_bytes(input, limit);
    }
    try {
        text::fill(input, {text::value(input), text::value(7), text::Absent{}});
    } catch (const std::exception&) {
        // A template with another number of placeholders.
    }
    return 0;
}
