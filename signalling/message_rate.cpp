#include "signalling/message_rate.hpp"

#include <algorithm>

namespace signalling {

MessageRate::MessageRate(std::uint32_t per_second) {
    if (per_second == 0) return;
    // At least 1 ns, so a rate above 1e9 per second still limits something.
    interval_ns_ = std::max<std::int64_t>(1, 1'000'000'000 / static_cast<std::int64_t>(per_second));
    burst_tolerance_ns_ = interval_ns_ * (static_cast<std::int64_t>(per_second) - 1);
}

}  // namespace signalling
