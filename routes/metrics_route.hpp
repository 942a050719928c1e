#pragma once

// The metrics exposition on the listening port: one exact path, answered
// with the scrape for clients of the allow list and 403 for every other.

#include "access/address_ranges.hpp"
#include "metrics/counters.hpp"
#include "websocket/websocket.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace routes {

class MetricsRoute {
public:
    /// Gives the exposition text at each request.
    using Scrape = std::function<std::string()>;

    MetricsRoute(std::string metrics_path, access_control::AddressRanges allow, Scrape scrape,
                 std::string_view content_type, metrics::ConnectionCounters* counters)
        : metrics_path(std::move(metrics_path)),
          allow_(std::move(allow)),
          scrape_(std::move(scrape)),
          content_type_(content_type),
          counters_(counters) {}

    /// The answer for a request of `path` from `client`, or none when the
    /// request is not for the metrics.
    std::optional<ws::HttpResponse> answer(const std::string& path, const ws::RemoteAddress& client) const;

    const std::string metrics_path;

private:
    access_control::AddressRanges allow_;  // clients that may read the metrics
    Scrape scrape_;
    std::string content_type_;
    metrics::ConnectionCounters* counters_;  // refusals are counted
};

}  // namespace routes
