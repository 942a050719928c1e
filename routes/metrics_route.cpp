/*
 * Answers only the metrics path: a client outside the allow list gets 403 and, when counters are
 * given, a counted refusal; any other gets a fresh scrape.
 */
#include "routes/metrics_route.hpp"

namespace routes {

std::optional<ws::HttpResponse> MetricsRoute::answer(const std::string& path, const ws::RemoteAddress& client) const {
    // Exact match only, as for the health route.
    if (path != metrics_path) return std::nullopt;
    if (!allow_.contains(client.host)) {
        if (counters_) ++counters_->refused[metrics::Refusal::forbidden];
        return ws::HttpResponse{403, {{"Content-Type", "text/plain"}}, "Forbidden\n"};
    }
    return ws::HttpResponse{200, {{"Content-Type", content_type_}}, scrape_()};
}

}  // namespace routes
