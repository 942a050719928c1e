#pragma once

// Turns the plain counters and the registry's sizes into metric families at
// scrape time: all the naming and labelling happens here, off the hot path.

#include "metrics/counters.hpp"

#include <prometheus/collectable.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace metrics {

class CountersCollector : public prometheus::Collectable {
public:
    explicit CountersCollector(const Counters& counters) : counters_(counters) {}

    /// Read at every scrape; unset: the registry's gauges are left out.
    std::function<RegistrySizes()> registry_sizes;
    /// The loaded certificate's notAfter; unset: its gauge is left out.
    std::optional<std::chrono::system_clock::time_point> certificate_not_after;

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    const Counters& counters_;
};

}  // namespace metrics
