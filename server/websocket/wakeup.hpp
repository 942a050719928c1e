#pragma once

// A wake-up call for one waiting coroutine on a single-threaded loop: a timer
// that never expires on its own, cancelled to wake the waiter. Waiters always
// test their condition before waiting, so a notify() with nobody waiting is
// harmless.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ws::detail {

class Wakeup {
public:
    using clock = std::chrono::steady_clock;

    explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    /// Waits for notify().
    boost::asio::awaitable<void> wait() { co_await wait_until(clock::time_point::max()); }

    /// Waits for notify() or the deadline; true when woken by notify().
    boost::asio::awaitable<bool> wait_until(clock::time_point deadline) {
        timer_.expires_at(deadline);
        auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec == boost::asio::error::operation_aborted;
    }

    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace ws::detail
