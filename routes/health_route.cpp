#include "routes/health_route.hpp"

namespace routes {

boost::asio::awaitable<std::optional<ws::HttpResponse>> HealthRoute::health_check(
    std::string path, ws::HttpHeaders /*request_headers*/) const {
    // Exact match only: no decoding, trimming or case folding.
    if (path != health_path) co_return std::nullopt;
    if (draining) co_return ws::HttpResponse{503, {}, "draining\n"};
    if (serving && !serving()) co_return ws::HttpResponse{503, {}, "Service Unavailable\n"};
    co_return ws::HttpResponse{200, {}, "OK\n"};
}

}  // namespace routes
