#include "redis/endpoint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(RedisEndpoint, ParsesTheAddressForms) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        int db;
        const char* printed;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", "127.0.0.1", 6379, 0, "127.0.0.1:6379"},
        {"redis://cache.internal:7000/3", "cache.internal", 7000, 3, "cache.internal:7000"},
        {"redis://[::1]:6380/0", "::1", 6380, 0, "[::1]:6380"},
    };
    for (const auto& c : cases) {
        const auto endpoint = redis::parse_url(c.url);
        EXPECT_EQ(endpoint.host, c.host) << c.url;
        EXPECT_EQ(endpoint.port, c.port) << c.url;
        EXPECT_EQ(endpoint.db, c.db) << c.url;
        EXPECT_EQ(endpoint.to_string(), c.printed) << c.url;
    }
}

TEST(RedisEndpoint, RejectsMalformedAddressesSayingWhy) {
    struct Case {
        const char* url;
        const char* why;
    };
    const Case cases[] = {
        {"http://h:1", "expected redis://HOST:PORT[/DB]"},
        {"redis://h", "expected HOST:PORT"},
        {"redis://:6379", "the host is empty"},
        {"redis://h:0", "the port is not a number from 1 to 65535"},
        {"redis://h:65536", "the port is not a number from 1 to 65535"},
        {"redis://h:6379/x", "the database is not a number"},
        {"redis://h:6379/-1", "the database is not a number"},
        {"redis://::1:6379", "an IPv6 address needs brackets"},
        {"redis://[::1:6379", "unclosed '['"},
    };
    for (const auto& c : cases) {
        try {
            redis::parse_url(c.url);
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "invalid Redis address '" + std::string(c.url) + "': " + c.why);
        }
    }
}

}  // namespace
