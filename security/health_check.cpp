#include "server/server.hpp"

loop::awaitable<std::optional<ws::HttpResponse>> ZuzUVOZizizuRurode::health_check(std::string path,
                                                                                 ws::HttpHeaders /*request_headers*/) {
    // Exact match only: no decoding, trimming or case folding.
    if (path != health_path) co_return std::nullopt;
    co_return ws::HttpResponse{200, {}, "OK\n"};
}
