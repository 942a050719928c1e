// Message rate per connection and connection counts per server and address.

#include "access/connection_limits.hpp"
#include "signalling/message_rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using access_control::ConnectionLimits;
using signalling::MessageRate;
using signalling::TokenBucket;
using Admission = ConnectionLimits::Admission;

const MessageRate::clock::time_point t0 = MessageRate::clock::time_point{} + 1000s;

// Messages admitted out of `count` sent every `gap`, starting at t0.
int admitted(const MessageRate& rate, TokenBucket& bucket, int count, std::chrono::nanoseconds gap,
             MessageRate::clock::time_point start = t0) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += rate.admit(bucket, start + i * gap);
    return n;
}

TEST(MessageRate, BurstThenSteadyRate) {
    const MessageRate rate(10);
    TokenBucket bucket;
    EXPECT_EQ(admitted(rate, bucket, 25, 0ns), 10);  // a full bucket, at once
    EXPECT_FALSE(rate.admit(bucket, t0 + 50ms));
    EXPECT_TRUE(rate.admit(bucket, t0 + 100ms));  // one token back per 100 ms
    EXPECT_FALSE(rate.admit(bucket, t0 + 150ms));
    TokenBucket steady;
    EXPECT_EQ(admitted(rate, steady, 100, 100ms), 100);  // exactly the rate: never refused
    TokenBucket fast;
    EXPECT_EQ(admitted(rate, fast, 100, 50ms), 10 + 49);  // the burst, then one per 100 ms of the 4.95 s
}

TEST(MessageRate, RefusedMessagesCostNothingAndTheBucketRefills) {
    const MessageRate rate(5);
    TokenBucket bucket;
    EXPECT_EQ(admitted(rate, bucket, 1000, 0ns), 5);
    EXPECT_EQ(admitted(rate, bucket, 10, 0ns, t0 + 1s), 5);  // a second later full again, not in debt
    EXPECT_EQ(admitted(rate, bucket, 10, 0ns, t0 + 1h), 5);  // idle time does not store more than a burst
}

TEST(MessageRate, ZeroIsUnlimitedAndBucketIsSmall) {
    const MessageRate unlimited(0);
    TokenBucket bucket;
    EXPECT_TRUE(unlimited.unlimited());
    EXPECT_EQ(admitted(unlimited, bucket, 10000, 0ns), 10000);
    static_assert(sizeof(TokenBucket) == 8);
    const MessageRate one(1);
    TokenBucket slow;
    EXPECT_EQ(admitted(one, slow, 3, 500ms), 2);  // at 0 and 1 s
    EXPECT_FALSE(one.admit(slow, t0 + 1500ms));
    EXPECT_TRUE(one.admit(slow, t0 + 2s));
}

TEST(ConnectionLimits, ServerAndAddressLimits) {
    ConnectionLimits limits(3, 2);
    EXPECT_EQ(limits.admit("10.0.0.1"), Admission::admitted);
    EXPECT_EQ(limits.admit("10.0.0.1"), Admission::admitted);
    EXPECT_EQ(limits.admit("10.0.0.1"), Admission::address_full);
    EXPECT_EQ(limits.admit("10.0.0.2"), Admission::admitted);
    EXPECT_EQ(limits.admit("10.0.0.3"), Admission::server_full);
    EXPECT_EQ(limits.open(), 3u);
    EXPECT_EQ(limits.open_from("10.0.0.1"), 2u);
    limits.release("10.0.0.1");
    EXPECT_EQ(limits.admit("10.0.0.3"), Admission::admitted);  // a refusal counted nothing
    EXPECT_EQ(limits.admit("10.0.0.1"), Admission::server_full);
    limits.release("10.0.0.2");
    EXPECT_EQ(limits.open_from("10.0.0.2"), 0u);
    EXPECT_EQ(limits.admit("10.0.0.1"), Admission::admitted);
}

TEST(ConnectionLimits, ZeroIsUnlimited) {
    ConnectionLimits limits(0, 0);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(limits.admit("10.0.0.1"), Admission::admitted);
    EXPECT_EQ(limits.open(), 1000u);
    for (int i = 0; i < 1000; ++i) limits.release("10.0.0.1");
    EXPECT_EQ(limits.open(), 0u);

    ConnectionLimits per_address_only(0, 1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(per_address_only.admit("10.0.0." + std::to_string(i)), Admission::admitted);
    EXPECT_EQ(per_address_only.admit("10.0.0.7"), Admission::address_full);
    for (int i = 0; i < 100; ++i) per_address_only.release("10.0.0." + std::to_string(i));
    EXPECT_EQ(per_address_only.open_from("10.0.0.7"), 0u);
}

}  // namespace
