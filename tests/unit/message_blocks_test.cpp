// The blocks that finished messages leave for the next ones read: a block
// comes back empty and large enough, the same size is found again, and
// blocks too small or too large to keep are left to the allocator.

#include "websocket/message_blocks.hpp"
#include "websocket/websocket.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace blocks = ws::message_blocks;

std::string with_capacity(std::size_t capacity) {
    std::string s(capacity, 'x');
    EXPECT_EQ(s.capacity(), capacity);
    return s;
}

/// Empties every shelf a test may have filled, so that tests do not see
/// each other's blocks.
void drain() {
    for (std::size_t size = blocks::smallest_kept; size <= blocks::largest_kept; size *= 2)
        while (blocks::take(size).capacity() >= size) {}
}

class MessageBlocks : public ::testing::Test {
protected:
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
};

TEST_F(MessageBlocks, FinishedMessageLeavesItsBlockEmptyForTheNextOfItsSize) {
    const char* block = nullptr;
    {
        ws::Message message(with_capacity(200), false);
        block = message.data.data();
    }
    std::string next = blocks::take(200);
    EXPECT_EQ(next.data(), block);
    EXPECT_TRUE(next.empty());
    EXPECT_GE(next.capacity(), 200u);
    EXPECT_EQ(blocks::take(200).capacity(), std::string().capacity()) << "one block was given, one taken";
}

TEST_F(MessageBlocks, BlockIsTakenOnlyWhenItHoldsTheSizeAsked) {
    struct Case {
        std::size_t given;  // capacity of the block given back
        std::size_t asked;
        bool taken;
    };
    for (const Case c : {Case{200, 150, true}, Case{150, 200, false}, Case{300, 200, true}, Case{600, 200, false},
                         Case{blocks::smallest_kept - 1, 20, false}, Case{blocks::largest_kept + 1, 8000, false}}) {
        SCOPED_TRACE(testing::Message() << "given " << c.given << ", asked " << c.asked);
        drain();
        std::string given = with_capacity(c.given);
        const char* block = given.data();
        blocks::give_back(given);
        std::string taken = blocks::take(c.asked);
        EXPECT_EQ(taken.data() == block, c.taken);
    }
}

TEST_F(MessageBlocks, MovedFromMessageGivesNothingBack) {
    ws::Message message(with_capacity(200), false);
    const std::string kept = std::move(message.data);
    { ws::Message gone = std::move(message); }
    EXPECT_EQ(blocks::take(200).capacity(), std::string().capacity());
}

TEST_F(MessageBlocks, ReleaseLetsGoOfEveryBlockAndKeepingStartsAgain) {
    for (const std::size_t size : {std::size_t{40}, std::size_t{200}, std::size_t{5000}}) {
        std::string given = with_capacity(size);
        blocks::give_back(given);
    }
    blocks::release();
    for (const std::size_t size : {std::size_t{40}, std::size_t{200}, std::size_t{5000}})
        EXPECT_EQ(blocks::take(size).capacity(), std::string().capacity()) << size;

    std::string again = with_capacity(200);
    const char* block = again.data();
    blocks::give_back(again);
    EXPECT_EQ(blocks::take(200).data(), block);
}

}  // namespace
