#pragma once

// A wake-up call for one waiting coroutine on a single-threaded loop: a timer
// that never expires on its own, cancelled to wake the waiter. Waiters always
// test their condition before waiting, so a notify() with nobody waiting is
// harmless.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <tuple>
#include <utility>

namespace ws::detail {

class Wakeup {
public:
    using clock = std::chrono::steady_clock;

    explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    /// Waits for notify() or the deadline; the handler gets the timer's
    /// error code, see woken().
    template <class WaitToken>
    auto wait_until(clock::time_point deadline, WaitToken&& token) {
        timer_.expires_at(deadline);
        return timer_.async_wait(std::forward<WaitToken>(token));
    }

    /// Waits for notify(). Not a coroutine itself: a waiting task keeps no
    /// extra frame.
    auto wait() { return wait_until(clock::time_point::max(), boost::asio::as_tuple(boost::asio::use_awaitable)); }

    /// Whether a wait ended by notify() rather than by its deadline.
    static bool woken(const std::tuple<boost::system::error_code>& result) { return woken(std::get<0>(result)); }
    static bool woken(const boost::system::error_code& ec) { return ec == boost::asio::error::operation_aborted; }

    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace ws::detail
