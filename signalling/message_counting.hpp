#pragma once

// Counting messages for the metrics: plain increments of the counters the
// service holds (no lock, no look-up, no allocation), nothing at all when
// the metrics are off.

#include "metrics/counters.hpp"

#include <cstddef>

namespace signalling {

struct MessageCounting {
    metrics::MessageCounters* counters = nullptr;  // none: not counted
    metrics::MessageKind kind = metrics::MessageKind::control;

    void received(std::size_t bytes) const {
        if (!counters) return;
        ++counters->received[kind];
        counters->received_bytes[kind] += bytes;
    }
    void sent(std::size_t bytes) const {
        if (!counters) return;
        ++counters->sent[kind];
        counters->sent_bytes[kind] += bytes;
    }
    /// A send that went through after waiting behind a slow receiver.
    void waited() const {
        if (counters) ++counters->sends_waited;
    }
    /// A send given up because the receiver had gone.
    void dropped() const {
        if (counters) ++counters->sends_dropped;
    }
};

}  // namespace signalling
