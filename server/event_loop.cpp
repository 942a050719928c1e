/*
 * Drives the single io_context. run_passes alternates a poll of ready work with the idle hook and
 * one blocking run_one until the context stops. run_until_complete stops the context from the
 * task's completion handler and restarts it after any other stop. run_forever holds a work guard
 * so that an empty queue blocks instead of returning, and stop() leaves a flag that the next
 * run_forever sees.
 */
#include "server/event_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loop {

EventLoop& EventLoop::main() {
    static EventLoop loop;
    return loop;
}

// The idle hook runs after each poll has emptied the ready queue and before blocking, and once
// more on the way out.
void EventLoop::run_passes() {
    for (;;) {
        context_.poll();
        if (context_.stopped()) break;
        idle();
        context_.run_one();
        if (context_.stopped()) break;
    }
    idle();
}

void EventLoop::run_until_complete(awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(context_, std::move(task), [&](std::exception_ptr e) {
        done = true;
        error = e;
        context_.stop();
    });
    // A stop() from another task also ends run_passes, so the context is restarted until this
    // task's own handler has set done; stop_requested_ alone carries that stop forward.
    while (!done) {
        context_.restart();
        run_passes();
    }
    if (error) std::rethrow_exception(error);
}

void EventLoop::run_forever() {
    context_.restart();
    if (stop_requested_) {
        // A stop requested while a task ran to completion: one pass over what
        // is already queued, then return.
        stop_requested_ = false;
        context_.poll();
        idle();
        return;
    }
    // Without the guard, run_one would stop the context as soon as work ran out, and run_forever
    // would return early.
    auto work = boost::asio::make_work_guard(context_);
    run_passes();
    stop_requested_ = false;
}

void EventLoop::stop() {
    stop_requested_ = true;
    context_.stop();
}

awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace loop

namespace loop {

awaitable<bool> timer_expired(std::chrono::steady_clock::duration limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return true;
}

}  // namespace loop
