#pragma once

// The server's metrics: the plain counters the server increments, the
// event-loop lag histogram, and the scrape that renders them all in the
// Prometheus text format through prometheus-cpp. The server serves scrape()
// on its own route; the library's HTTP server is not used.

#include "metrics/build_info.hpp"
#include "metrics/counters.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace prometheus {
class Histogram;
class Registry;
}  // namespace prometheus

namespace metrics {

class CountersCollector;
class ProcessCollector;

class Metrics {
public:
    /// The Content-Type of scrape()'s text.
    static constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

    explicit Metrics(BuildInfo build = this_build());
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    /// The counters to increment; stable for the object's lifetime, so
    /// connections may keep a reference or pointers into it.
    Counters& counters() { return counters_; }
    const Counters& counters() const { return counters_; }

    /// Called at each scrape for the registry's gauges.
    void set_registry_sizes(std::function<RegistrySizes()> read);
    /// The notAfter of the certificate now in use (nullopt: none, or plain WebSocket).
    void set_certificate_not_after(std::optional<std::chrono::system_clock::time_point> not_after);

    /// One sample of the event-loop lag (see LoopLagMonitor).
    void observe_loop_lag(std::chrono::steady_clock::duration lateness);

    /// Every metric in the Prometheus text exposition format 0.0.4.
    std::string scrape() const;

private:
    Counters counters_;
    std::unique_ptr<prometheus::Registry> registry_;
    prometheus::Histogram* loop_lag_;  // owned by registry_
    std::unique_ptr<CountersCollector> counters_collector_;
    std::unique_ptr<ProcessCollector> process_collector_;
};

}  // namespace metrics
