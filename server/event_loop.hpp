#pragma once

// The one event loop of the process: an io_context run on the main thread.
// Tasks are Asio coroutines; they give way only at their co_await points.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace loop {

using boost::asio::awaitable;

/// Raised by wait_for() when the time limit passes first.
class Timeout : public std::runtime_error {
public:
    Timeout() : std::runtime_error("operation timed out") {}
};

class EventLoop {
public:
    /// The loop of the main thread, created on the first request.
    static EventLoop& main();

    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& context() noexcept { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    /// Runs the loop until `task` has finished and gives its result; its error
    /// is raised here. Other tasks run meanwhile. An explicit stop() during
    /// the run does not cut the task short: the task still runs to its end,
    /// and the stop stays pending for the next run_forever().
    template <class T>
    T run_until_complete(awaitable<T> task) {
        std::optional<T> result;
        run_until_complete(store_result(std::move(task), result));
        return std::move(*result);
    }
    void run_until_complete(awaitable<void> task);

    /// Runs the loop until a stop is requested. After a stop requested during
    /// run_until_complete, returns after one pass over the work already queued.
    void run_forever();

    /// Requests a stop; it takes effect at the end of the loop's current pass.
    void stop();

    /// Called whenever the loop has run out of ready work (used to flush
    /// buffered console output so a log read through a pipe is never late).
    void set_idle_hook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

private:
    template <class T>
    static awaitable<void> store_result(awaitable<T> task, std::optional<T>& result) {
        result.emplace(co_await std::move(task));
    }

    /// Runs ready work until a stop; calls the idle hook whenever no work is ready.
    void run_passes();
    void idle() {
        if (idle_hook_) idle_hook_();
    }

    boost::asio::io_context context_{1};
    bool stop_requested_ = false;
    std::function<void()> idle_hook_;
};

/// Suspends the calling task for `duration` while other tasks go on.
awaitable<void> sleep(std::chrono::steady_clock::duration duration);

/// Runs `operation` until it completes or `limit` passes; in the second case
/// the operation is cancelled and Timeout is raised. Only for operations that
/// may safely be abandoned half way: a connection's watch for its next message
/// (when_ready) has its own limit instead, so that no message is ever lost to a
/// time-out.
template <class T>
awaitable<T> wait_for(awaitable<T> operation, std::chrono::steady_clock::duration limit);

/// Marks a finished wait_for that timed out; internal.
awaitable<bool> timer_expired(std::chrono::steady_clock::duration limit);

}  // namespace loop
