// The Origin check: an allow-list from the first line, an Origin header
// value from the second.

#include "access/origin_allow_list.hpp"
#include "fuzz_input.hpp"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = fuzz::lines(data, size);
    access_control::OriginAllowList list;
    try {
        list = access_control::OriginAllowList::parse(fields[0]);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const auto origin = fields.size() > 1 ? fields[1] : fields[0];
    const bool allowed = list.allows(origin);
    // Only a well-formed origin can be listed; normalising is idempotent.
    const auto normalised = access_control::normalise_origin(origin);
    if (allowed && !list.allows_any() && !normalised) std::abort();
    if (normalised && access_control::normalise_origin(*normalised) != normalised) std::abort();
    if (!list.allows(std::nullopt)) std::abort();
    return 0;
}
