#pragma once

// The HTTP health check on the listening port: one exact path answered with
// 200 "OK" (503 "draining" once the server is shutting down, so that a load
// balancer takes it out; 503 while the node takes no registrations, when it
// is told how to know), every other request left to the WebSocket upgrade.

#include "websocket/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

#include <optional>
#include <string>
#include <utility>

namespace routes {

class HealthRoute {
public:
    explicit HealthRoute(std::string health_path) : health_path(std::move(health_path)) {}

    /// The answer for `path`, or none when the request is not the health check.
    boost::asio::awaitable<std::optional<ws::HttpResponse>> health_check(std::string path,
                                                                         ws::HttpHeaders request_headers) const;

    std::string health_path;  // empty: the route is off
    bool draining = false;
    std::function<bool()> serving;  // unset: always serving
};

}  // namespace routes
