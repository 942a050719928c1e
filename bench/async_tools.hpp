#pragma once

// Small single-threaded coordination tools for the generator's tasks.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace bench {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

inline std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

/// Wakes one waiting task. There is one thread, so a task that tests its
/// condition and then waits cannot miss a notify made in between.
class Signal {
public:
    explicit Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {}

    awaitable<void> wait() {
        timer_.expires_at(Clock::time_point::max());
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    awaitable<void> wait_until(Clock::time_point deadline) {
        timer_.expires_at(deadline);
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

/// Tasks that must all have ended before the objects they use go away.
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor) : executor_(executor), all_done_(executor) {}

    /// Starts the task; an exception that ends it is counted, not propagated.
    void spawn(awaitable<void> task) {
        ++running_;
        asio::co_spawn(executor_, std::move(task), [this](std::exception_ptr error) {
            if (error) ++failed_;
            if (--running_ == 0) all_done_.notify();
        });
    }

    awaitable<void> wait_all() {
        while (running_ > 0) co_await all_done_.wait();
    }

    std::size_t failed() const noexcept { return failed_; }

private:
    asio::any_io_executor executor_;
    Signal all_done_;
    std::size_t running_ = 0;
    std::size_t failed_ = 0;
};

}  // namespace bench
