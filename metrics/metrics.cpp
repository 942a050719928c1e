/*
 * Owns the counters and a prometheus-cpp registry that holds only the loop-lag histogram. It also
 * owns two collectors: one for the counters and one for the process's figures. scrape() gathers
 * the families of all three sources and serializes them into one text.
 */
#include "metrics/metrics.hpp"

#include "metrics/counters_collector.hpp"
#include "metrics/process_collector.hpp"

#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <utility>

namespace metrics {

namespace {

/// From half a millisecond (a busy but healthy loop) to seconds (a stall
/// every peer notices).
const prometheus::Histogram::BucketBoundaries loop_lag_buckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                                  0.05,   0.1,   0.25,   0.5,   1,    2.5};

}  // namespace

// Members are built in declaration order. counters_ comes before counters_collector_, which keeps
// a reference to it, and registry_ comes before loop_lag_, which points into it.
Metrics::Metrics(BuildInfo build)
    : registry_(std::make_unique<prometheus::Registry>()),
      loop_lag_(&prometheus::BuildHistogram()
                     .Name("simple_server_event_loop_lag_seconds")
                     .Help("How late the event loop ran a periodic tick")
                     .Register(*registry_)
                     .Add({}, loop_lag_buckets)),
      counters_collector_(std::make_unique<CountersCollector>(counters_)),
      process_collector_(std::make_unique<ProcessCollector>(std::move(build))) {}

Metrics::~Metrics() = default;

void Metrics::set_registry_sizes(std::function<RegistrySizes()> read) {
    counters_collector_->registry_sizes = std::move(read);
}

void Metrics::set_certificate_not_after(std::optional<std::chrono::system_clock::time_point> not_after) {
    counters_collector_->certificate_not_after = not_after;
}

void Metrics::observe_loop_lag(std::chrono::steady_clock::duration lateness) {
    // The histogram takes seconds as a double. A lateness of 3 ms is recorded as 0.003, which
    // counts in the 0.005 bucket and every bucket above it.
    loop_lag_->Observe(std::chrono::duration<double>(lateness).count());
}

std::string Metrics::scrape() const {
    // The counter families come first, then the registry's histogram, then the process figures.
    // The text keeps that order.
    auto families = counters_collector_->Collect();
    for (const prometheus::Collectable* source :
         {static_cast<const prometheus::Collectable*>(registry_.get()),
          static_cast<const prometheus::Collectable*>(process_collector_.get())}) {
        auto more = source->Collect();
        families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    return text.str();
}

}  // namespace metrics
