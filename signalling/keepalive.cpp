#include "signalling/address_text.hpp"
#include "signalling/signalling_service.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace signalling {

namespace {

// A limit below one second would turn the wait into a stream of pings; above
// a century the limit no longer fits the clock's nanosecond count.
constexpr long min_keepalive_seconds = 1;
constexpr long max_keepalive_seconds = 100L * 365 * 24 * 3600;

}  // namespace

void SignallingService::recv_msg_ping(ws::ConnectionPtr ws, const ws::RemoteAddress& raddr, ReceiveHandler done) {
    // Read afresh for every wait.
    const auto limit =
        std::chrono::seconds(std::clamp(keepalive_timeout, min_keepalive_seconds, max_keepalive_seconds));
    // Only the wait ends at the limit: a message arriving later is taken by
    // the next wait, so none is lost.
    ws->when_ready(limit, [this, ws, &raddr, done = std::move(done)](bool ready) mutable {
        if (!ready) {
            console::print(text::format("Sending keepalive ping to {!r} in recv", raddr));
            if (counters) ++counters->pings;
            // The next wait starts once the ping is written. A ping that fails
            // on an ended connection leaves the end to that wait.
            boost::asio::co_spawn(
                executor, [](ws::ConnectionPtr ws) -> boost::asio::awaitable<void> { co_await ws->ping(); }(ws),
                [this, ws, &raddr, done = std::move(done)](std::exception_ptr) mutable {
                    recv_msg_ping(std::move(ws), raddr, std::move(done));
                });
            return;
        }
        std::optional<ws::Message> msg;
        try {
            msg = ws->try_recv();
        } catch (...) {
            done(std::current_exception(), {});
            return;
        }
        if (msg)
            done(nullptr, std::move(*msg));
        else
            recv_msg_ping(std::move(ws), raddr, std::move(done));
    });
}

}  // namespace signalling
