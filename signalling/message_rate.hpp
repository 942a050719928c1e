#pragma once

// Per-connection message rate: a token bucket of N messages per second with
// a burst of N. It is kept in its virtual-scheduling form (the time at which
// the bucket would be full again), which admits exactly the same messages as
// counting tokens but needs one integer per connection and no division on
// the relay path.

#include <chrono>
#include <cstdint>

namespace signalling {

/// The state of one connection's bucket: 8 bytes, full when new.
struct TokenBucket {
    std::int64_t full_at_ns = INT64_MIN;  // steady-clock time when the bucket is full again
};

/// The limit shared by every connection; 0 messages per second = unlimited.
class MessageRate {
public:
    using clock = std::chrono::steady_clock;

    explicit MessageRate(std::uint32_t per_second = 0);

    bool unlimited() const { return interval_ns_ == 0; }

    /// Takes a token for a message arriving at `now`; false when the bucket
    /// is empty (the message is over the rate and the bucket stays as it was).
    /// O(1), no allocation.
    bool admit(TokenBucket& bucket, clock::time_point now) const {
        if (interval_ns_ == 0) return true;
        const std::int64_t now_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        const std::int64_t start = bucket.full_at_ns > now_ns ? bucket.full_at_ns : now_ns;
        if (start - now_ns > burst_tolerance_ns_) return false;
        bucket.full_at_ns = start + interval_ns_;
        return true;
    }

private:
    std::int64_t interval_ns_ = 0;         // one token's worth of time: 1 s / N
    std::int64_t burst_tolerance_ns_ = 0;  // (N - 1) tokens' worth: how far ahead the bucket may be drained
};

}  // namespace signalling
