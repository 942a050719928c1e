#pragma once

// A real Prometheus server for end-to-end tests of the metrics route: started
// on a free loopback port with a generated configuration (one job, scraped
// every second) and its own storage directory, both removed with the object;
// the process is ended by its id. Questions go through its HTTP API.

#include "support/server_process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace support {

/// Where Debian's package puts the binaries.
inline constexpr const char* prometheus_binary = "/usr/bin/prometheus";
inline constexpr const char* promtool_binary = "/usr/bin/promtool";

struct ScrapeTarget {
    std::string address;  // host:port
    std::string metrics_path = "/metrics";
    bool tls = false;  // https, the server's certificate not checked
};

class PrometheusServer {
public:
    /// Starts Prometheus scraping `targets` and waits until it is ready.
    /// Throws std::runtime_error (with its output) when it does not start.
    explicit PrometheusServer(const std::vector<ScrapeTarget>& targets);
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    std::uint16_t port() const { return port_; }

    /// The health Prometheus gives the target at `address` after its last
    /// scrape ("up", "down" or "unknown" before the first); nullopt when
    /// it lists no such target.
    std::optional<std::string> target_health(const std::string& address);

    /// The value of the first sample of an instant query; nullopt when the
    /// result is empty. Throws when the query itself fails.
    std::optional<double> query(const std::string& promql);

    /// Polls `query(promql)` until it gives `expected` or `timeout` passes;
    /// returns the last value seen.
    std::optional<double> wait_for_value(const std::string& promql, double expected,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// Polls target_health() until it is `health`; false on time-out.
    bool wait_for_health(const std::string& address, const std::string& health,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// The command line and output of the Prometheus process, for failure messages.
    std::string report() { return process_->report(); }

private:
    std::string get(const std::string& target);

    std::string directory_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace support
