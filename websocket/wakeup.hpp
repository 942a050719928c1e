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

namespace ws::detail {

class Wakeup {
public:
    using clock = std::chrono::steady_clock;

    explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    /// Waits for notify(). Not a coroutine itself: a waiting task keeps no
    /// extra frame.
    auto wait() {
        timer_.expires_at(clock::time_point::max());
        return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace ws::detail
