/*
 * Builds the process_* families by reading the process's figures afresh at every Collect() call,
 * one family per figure. It adds a build-info gauge whose value is always 1 and whose labels carry
 * the version and commit.
 */
#include "metrics/process_collector.hpp"

#include "metrics/process_stats.hpp"

#include <prometheus/metric_family.h>

namespace metrics {

namespace {

prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type, double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    (type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value) = value;
    return {std::move(name), std::move(help), type, {std::move(metric)}};
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
    using prometheus::MetricType;
    // A figure that could not be read arrives as 0 and is exported as 0.
    const ProcessStats stats = read_process_stats();
    return {
        single("process_resident_memory_bytes", "Resident memory size in bytes", MetricType::Gauge,
               stats.resident_memory_bytes),
        single("process_cpu_seconds_total", "User and system CPU time spent in seconds", MetricType::Counter,
               stats.cpu_seconds),
        single("process_open_fds", "Number of open file descriptors", MetricType::Gauge, stats.open_fds),
        single("process_max_fds", "Maximum number of open file descriptors", MetricType::Gauge, stats.max_fds),
        single("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds",
               MetricType::Gauge, stats.start_time_seconds),
        single("simple_server_build_info", "The running build: version and git commit (value 1)", MetricType::Gauge, 1,
               {{"commit", build_.commit}, {"version", build_.version}}),
    };
}

}  // namespace metrics
