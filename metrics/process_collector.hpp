#pragma once

// The process's own figures under the names every Prometheus client library
// uses for them (process_*), so that stock dashboards and alerts apply, and
// the build's version and commit.

#include "metrics/build_info.hpp"

#include <prometheus/collectable.h>

#include <vector>

namespace metrics {

class ProcessCollector : public prometheus::Collectable {
public:
    explicit ProcessCollector(BuildInfo build) : build_(std::move(build)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    BuildInfo build_;
};

}  // namespace metrics
