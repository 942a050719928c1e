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
        bool tls;
        const char* user;
        const char* password;
        const char* printed;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", "127.0.0.1", 6379, 0, false, "", "", "127.0.0.1:6379"},
        {"redis://cache.internal:7000/3", "cache.internal", 7000, 3, false, "", "", "cache.internal:7000"},
        {"redis://[::1]:6380/0", "::1", 6380, 0, false, "", "", "[::1]:6380"},
        {"redis://cache", "cache", 6379, 0, false, "", "", "cache:6379"},
        {"redis://[::1]", "::1", 6379, 0, false, "", "", "[::1]:6379"},
        {"redis://cache/2", "cache", 6379, 2, false, "", "", "cache:6379"},
        {"redis://:pw@cache", "cache", 6379, 0, false, "", "pw", "redis://:***@cache:6379/0"},
        {"redis://alice:pw@cache:7000/1", "cache", 7000, 1, false, "alice", "pw", "redis://alice:***@cache:7000/1"},
        {"redis://al%40ice:p%40ss%3Aw%2Frd%25@cache", "cache", 6379, 0, false, "al@ice", "p@ss:w/rd%",
         "redis://al%40ice:***@cache:6379/0"},
        // The last '@' ends the credentials: a password written unencoded still comes out whole.
        {"redis://u:p@s/s@cache", "cache", 6379, 0, false, "u", "p@s/s", "redis://u:***@cache:6379/0"},
        {"redis://alice@cache", "cache", 6379, 0, false, "alice", "", "redis://alice@cache:6379/0"},
        {"rediss://cache", "cache", 6379, 0, true, "", "", "rediss://cache:6379/0"},
        {"rediss://u:pw@[::1]:6390/4", "::1", 6390, 4, true, "u", "pw", "rediss://u:***@[::1]:6390/4"},
    };
    for (const auto& c : cases) {
        const auto endpoint = redis::parse_url(c.url);
        EXPECT_EQ(endpoint.host, c.host) << c.url;
        EXPECT_EQ(endpoint.port, c.port) << c.url;
        EXPECT_EQ(endpoint.db, c.db) << c.url;
        EXPECT_EQ(endpoint.tls, c.tls) << c.url;
        EXPECT_EQ(endpoint.user, c.user) << c.url;
        EXPECT_EQ(endpoint.password, c.password) << c.url;
        EXPECT_EQ(endpoint.to_string(), c.printed) << c.url;
    }
}

TEST(RedisEndpoint, RejectsMalformedAddressesSayingWhyWithoutThePassword) {
    struct Case {
        const char* url;
        const char* shown;  // the address as the message shows it
        const char* why;
    };
    const Case cases[] = {
        {"http://h:1", "http://h:1", "expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or rediss://... for TLS"},
        {"redis//h", "redis//h", "expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or rediss://... for TLS"},
        {"redis://:6379", "redis://:6379", "the host is empty"},
        {"rediss://", "rediss://", "the host is empty"},
        {"redis://h:0", "redis://h:0", "the port is not a number from 1 to 65535"},
        {"redis://h:65536", "redis://h:65536", "the port is not a number from 1 to 65535"},
        {"redis://h:", "redis://h:", "the port is not a number from 1 to 65535"},
        {"redis://h:6379/x", "redis://h:6379/x", "the database is not a number"},
        {"redis://h:6379/-1", "redis://h:6379/-1", "the database is not a number"},
        {"redis://h/", "redis://h/", "the database is not a number"},
        {"redis://::1:6379", "redis://::1:6379", "an IPv6 address needs brackets"},
        {"redis://[::1:6379", "redis://[::1:6379", "unclosed '['"},
        {"redis://[::1]x", "redis://[::1]x", "expected ':' and a port after the address"},
        {"redis://u:s3cret@h:0", "redis://u:***@h:0", "the port is not a number from 1 to 65535"},
        {"rediss://u:s3cret@h/db", "rediss://u:***@h/db", "the database is not a number"},
        {"redis://u:@h", "redis://u:***@h", "the password after ':' is empty"},
        {"redis://@h", "redis://***@h", "nothing before '@'"},
        {"redis://u:s3cret%4@h", "redis://u:***@h", "the password has a '%' that is not followed by two hex digits"},
        {"redis://u%zz:s3cret@h", "redis://u%zz:***@h", "the user has a '%' that is not followed by two hex digits"},
        // Without a ':' it may be a password in the user's place: masked too.
        {"redis://s3cret@h:x", "redis://***@h:x", "the port is not a number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        try {
            redis::parse_url(c.url);
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "invalid Redis address '" + std::string(c.shown) + "': " + c.why);
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
