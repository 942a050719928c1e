// The move-only callable that connections keep their waiting handlers in:
// small handlers sit in place, larger ones on the heap, and either way each
// is called with its arguments and destroyed exactly once.

#include "websocket/callback.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace {

struct Counts {
    int calls = 0;
    int destroyed = 0;
};

// A handler that counts its calls and the destruction of its live copies
// (a moved-from one does not count).
template <std::size_t Padding>
struct Counted {
    Counts* counts;
    std::unique_ptr<int> moved_only = std::make_unique<int>(0);
    std::array<char, Padding> padding{};

    Counted(Counts& c) : counts(&c) {}
    Counted(Counted&& other) noexcept
        : counts(std::exchange(other.counts, nullptr)), moved_only(std::move(other.moved_only)) {}
    ~Counted() {
        if (counts) ++counts->destroyed;
    }
    std::string operator()(std::string text) {
        ++counts->calls;
        return text + "!";
    }
};

using Small = Counted<1>;    // fits in place
using Large = Counted<256>;  // goes on the heap
using Callback = ws::Callback<std::string(std::string), 2 * sizeof(void*) + 8>;

template <class Handler>
class CallbackKinds : public ::testing::Test {};
using Kinds = ::testing::Types<Small, Large>;
TYPED_TEST_SUITE(CallbackKinds, Kinds);

TYPED_TEST(CallbackKinds, IsCalledThroughMovesAndDestroyedOnce) {
    Counts counts;
    {
        Callback first = TypeParam(counts);
        ASSERT_TRUE(first);
        EXPECT_EQ(first("a"), "a!");

        Callback second = std::move(first);
        EXPECT_FALSE(first);  // NOLINT: the moved-from state is part of the contract
        EXPECT_EQ(second("b"), "b!");

        Callback third;
        third = std::move(second);
        EXPECT_FALSE(second);  // NOLINT
        EXPECT_EQ(third("c"), "c!");
        EXPECT_EQ(counts.destroyed, 0);
    }
    EXPECT_EQ(counts.calls, 3);
    EXPECT_EQ(counts.destroyed, 1);
}

TYPED_TEST(CallbackKinds, AssigningOverAHandlerOrNullDestroysIt) {
    Counts old_counts, new_counts;
    Callback callback = TypeParam(old_counts);
    callback = Callback(TypeParam(new_counts));
    EXPECT_EQ(old_counts.destroyed, 1);
    EXPECT_EQ(callback("x"), "x!");
    callback = nullptr;
    EXPECT_FALSE(callback);
    EXPECT_EQ(new_counts.destroyed, 1);
    EXPECT_EQ(new_counts.calls, 1);
}

}  // namespace
