/*
 * Checks that EventLoop's run_until_complete returns a coroutine's result or rethrows its
 * exception, how stop() ends runs, and that run_forever keeps serving until stopped. It also
 * checks that the idle hook fires while the loop waits and that wait_for passes through a result
 * or error, or raises loop::Timeout.
 */
#include "server/event_loop.hpp"
#include "server/wait_for.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// The sleep forces at least one timer wait before the value is returned.
loop::awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
    co_await loop::sleep(delay);
    co_return value;
}

// The throw comes after a suspension, so the error has to travel back through the loop.
loop::awaitable<int> fail_after(std::chrono::milliseconds delay) {
    co_await loop::sleep(delay);
    throw std::runtime_error("task failed");
}

}  // namespace

TEST(EventLoop, RunUntilCompleteGivesTheResultOrRaisesTheError) {
    loop::EventLoop ev;
    EXPECT_EQ(ev.run_until_complete(answer_after(1ms, 42)), 42);
    // A coroutine's exception comes out of run_until_complete as the same type.
    EXPECT_THROW(ev.run_until_complete(fail_after(1ms)), std::runtime_error);
}

TEST(EventLoop, StopDuringATaskLetsItFinishAndEndsTheNextRunForeverAtOnce) {
    loop::EventLoop ev;
    bool finished = false;
    auto stopper = [&]() -> loop::awaitable<void> {
        co_await loop::sleep(1ms);
        ev.stop();
        finished = true;  // the stop takes effect after this pass, not here
    };
    ev.run_until_complete(stopper());
    EXPECT_TRUE(finished);

    // Work queued before the pending stop still runs in that one pass; a timer
    // far in the future does not hold run_forever up.
    bool queued_ran = false;
    boost::asio::post(ev.context(), [&] { queued_ran = true; });
    // If run_forever waited for every pending timer, this hour-long sleep would hang the test.
    boost::asio::co_spawn(ev.context(), loop::sleep(1h), boost::asio::detached);
    ev.run_forever();
    EXPECT_TRUE(queued_ran);
}

TEST(EventLoop, RunForeverServesUntilAStopIsRequested) {
    loop::EventLoop ev;
    int ticks = 0;
    auto ticker = [&]() -> loop::awaitable<void> {
        // Each pass sleeps once: three sleeps raise ticks from 0 to 3. Only then is stop called,
        // so a count of 3 shows run_forever served every timer until then.
        for (; ticks < 3; ++ticks) co_await loop::sleep(1ms);
        ev.stop();
    };
    boost::asio::co_spawn(ev.context(), ticker(), boost::asio::detached);
    ev.run_forever();
    EXPECT_EQ(ticks, 3);
}

TEST(EventLoop, IdleHookRunsWhenNoWorkIsReady) {
    loop::EventLoop ev;
    int idle_calls = 0;
    ev.set_idle_hook([&] { ++idle_calls; });
    // The 5 ms sleep leaves nothing ready for a while. The exact count depends on timing, so only
    // a lower bound is checked.
    ev.run_until_complete(answer_after(5ms, 1));
    EXPECT_GE(idle_calls, 1);
}

TEST(EventLoop, WaitForGivesTheResultTheErrorOrATimeout) {
    loop::EventLoop ev;
    EXPECT_EQ(ev.run_until_complete(loop::wait_for(answer_after(1ms, 7), 1s)), 7);
    // A task that would finish in an hour, with a 5 ms limit, ends in loop::Timeout.
    EXPECT_THROW(ev.run_until_complete(loop::wait_for(answer_after(1h, 7), 5ms)), loop::Timeout);
    // An error raised within the limit keeps its own type and is not turned into Timeout.
    EXPECT_THROW(ev.run_until_complete(loop::wait_for(fail_after(1ms), 1s)), std::runtime_error);
}
