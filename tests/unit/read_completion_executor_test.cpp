// The executor of a connection's read completions: a post stays a post
// unless a read completion is under way, nests then only to a bounded
// depth, and what may run at once does, as with the loop's own executor.

#include "websocket/read_completion_executor.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

namespace asio = boost::asio;
using Executor = ws::detail::ReadCompletionExecutor<asio::io_context::executor_type>;

struct ReadCompletionExecutorTest : ::testing::Test {
    asio::io_context loop{1};
    int completions_under_way = 0;
    Executor executor{loop.get_executor(), &completions_under_way};
};

TEST_F(ReadCompletionExecutorTest, PostWaitsForTheLoopUnlessAReadCompletionIsUnderWay) {
    for (const int under_way : {0, 1}) {
        SCOPED_TRACE(under_way);
        completions_under_way = under_way;
        bool ran = false;
        asio::post(asio::bind_executor(executor, [&] { ran = true; }));
        EXPECT_EQ(ran, under_way > 0);
        loop.restart();
        loop.run();
        EXPECT_TRUE(ran);
    }
}

TEST_F(ReadCompletionExecutorTest, NestedPostsRunAtOnceOnlyToABoundedDepth) {
    completions_under_way = 1;
    constexpr int chain = 40;
    int ran = 0, depth = 0, deepest = 0;
    std::function<void()> step = [&] {
        ++ran;
        deepest = std::max(deepest, ++depth);
        if (ran < chain) asio::post(asio::bind_executor(executor, step));
        --depth;
    };
    asio::post(asio::bind_executor(executor, step));
    EXPECT_GT(ran, 1);
    EXPECT_LT(ran, chain) << "the chain went on without the loop";
    loop.run();
    EXPECT_EQ(ran, chain);
    EXPECT_LE(deepest, 1 + 8) << "one call from the loop and at most eight within it";
}

TEST_F(ReadCompletionExecutorTest, DispatchOnTheLoopRunsAtOnce) {
    bool ran_inside = false;
    asio::post(loop, [&] {
        bool ran = false;
        asio::dispatch(asio::bind_executor(executor, [&] { ran = true; }));
        ran_inside = ran;
    });
    loop.run();
    EXPECT_TRUE(ran_inside);
}

}  // namespace
