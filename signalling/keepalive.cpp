#include "server/server.hpp"
#include "signalling/console.hpp"
#include "signalling/text_forms.hpp"

#include <algorithm>
#include <chrono>

namespace {

// A limit below one second would turn the wait into a stream of pings; above
// a century the limit no longer fits the clock's nanosecond count.
constexpr long min_keepalive_seconds = 1;
constexpr long max_keepalive_seconds = 100L * 365 * 24 * 3600;

}  // namespace

loop::awaitable<ws::Message> ZuzUVOZizizuRurode::recv_msg_ping(ws::ConnectionPtr ws, const ws::RemoteAddress& raddr) {
    // A message already waiting is taken without a wait (the busy case).
    if (auto msg = ws->try_recv()) co_return std::move(*msg);
    for (;;) {
        // Read afresh for every wait.
        const auto limit =
            std::chrono::seconds(std::clamp(keepalive_timeout, min_keepalive_seconds, max_keepalive_seconds));
        // Only the wait ends at the limit: a message arriving later is given
        // by the next recv_for, so none is lost.
        if (auto msg = co_await ws->recv_for(limit)) co_return std::move(*msg);
        console::print(text::format("Sending keepalive ping to {!r} in recv", raddr));
        co_await ws->ping();
    }
}
