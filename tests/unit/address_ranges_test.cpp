// Address ranges and the client address behind trusted proxies.

#include "access/address_ranges.hpp"
#include "access/forwarded_for.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using access_control::AddressRanges;

TEST(AddressRanges, MatchesAddressesAndRanges) {
    const auto ranges = AddressRanges::parse("10.0.0.0/8, 192.168.1.7 ,2001:db8::/32,::1,172.16.5.9/12");
    // Each case gives an address text and whether some parsed range contains it. Uppercase hex
    // still matches. Ports, brackets, zone suffixes, short forms and leading zeros all count as
    // not contained, and none of them raises an error.
    const struct {
        std::string_view address;
        bool contained;
    } cases[] = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"11.0.0.1", false},
        {"9.255.255.255", false},
        {"192.168.1.7", true},
        {"192.168.1.8", false},
        {"::ffff:10.1.2.3", true},  // IPv4-mapped counts as IPv4
        {"::ffff:192.168.1.7", true},
        {"::ffff:11.1.2.3", false},
        {"2001:db8::1", true},
        {"2001:DB8:ffff::", true},
        {"2001:db9::1", false},
        {"::1", true},
        {"::2", false},
        {"172.16.0.1", true},  // host bits of 172.16.5.9/12 ignored
        {"172.32.0.1", false},
        {"", false},
        {"10.0.0.1:80", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {"10.0.0", false},
        {"010.0.0.1", false},
        {"garbage", false},
    };
    // The address is streamed with a failure so that the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(ranges.contains(c.address), c.contained) << c.address;
}

TEST(AddressRanges, PrefixEdges) {
    EXPECT_TRUE(AddressRanges::parse("0.0.0.0/0").contains("203.0.113.9"));
    // An IPv4 /0 covers every IPv4 address but no IPv6 one.
    EXPECT_FALSE(AddressRanges::parse("0.0.0.0/0").contains("2001:db8::1"));
    EXPECT_TRUE(AddressRanges::parse("::/0").contains("2001:db8::1"));
    // ::/0 also contains a plain IPv4 address.
    EXPECT_TRUE(AddressRanges::parse("::/0").contains("203.0.113.9"));
    EXPECT_TRUE(AddressRanges::parse("10.0.0.128/25").contains("10.0.0.255"));
    EXPECT_FALSE(AddressRanges::parse("10.0.0.128/25").contains("10.0.0.127"));
    // A /127 holds two addresses, 2001:db8:: and 2001:db8::1.
    EXPECT_TRUE(AddressRanges::parse("2001:db8::/127").contains("2001:db8::1"));
    EXPECT_FALSE(AddressRanges::parse("2001:db8::/127").contains("2001:db8::2"));
}

TEST(AddressRanges, BadEntriesAreNamed) {
    for (const std::string_view entry : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/a", "10.0.0.0/8/8",
                                         "host.example", "10.0.0.0/-1", "10.0.0.0/ 8"}) {
        try {
            // The bad entry follows a valid one, so the error has to name the entry itself.
            AddressRanges::parse("127.0.0.1," + std::string(entry));
            ADD_FAILURE() << "accepted " << entry;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string_view(e.what()).find(entry), std::string_view::npos) << e.what();
        }
    }
}

// canonical_address turns an IPv4-mapped address into plain IPv4 and gives IPv6 lowercase and
// compressed. Text with a trailing blank is rejected with nullopt.
TEST(AddressRanges, CanonicalText) {
    EXPECT_EQ(access_control::canonical_address("::ffff:10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(access_control::canonical_address("2001:DB8:0::1"), "2001:db8::1");
    EXPECT_EQ(access_control::canonical_address("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(access_control::canonical_address("10.0.0.1 "), std::nullopt);
}

TEST(ForwardedFor, RightMostUntrustedEntryIsTheClient) {
    const auto trusted = AddressRanges::parse("127.0.0.1,10.0.0.0/8");
    const struct {
        const char* name;
        std::string_view peer;
        // The header values in order; together they read as one list, with later headers further
        // right.
        std::vector<std::string_view> headers;
        std::string_view client;
    } cases[] = {
        {"untrusted peer: headers ignored", "203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
        {"untrusted peer keeps its text", "::ffff:203.0.113.5", {"198.51.100.1"}, "::ffff:203.0.113.5"},
        {"one proxy", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
        {"no header", "127.0.0.1", {}, "127.0.0.1"},
        {"empty header", "127.0.0.1", {""}, "127.0.0.1"},
        {"spoofed left-most entry", "127.0.0.1", {"1.2.3.4, 198.51.100.1"}, "198.51.100.1"},
        {"chain of trusted proxies", "127.0.0.1", {"1.2.3.4, 198.51.100.1, 10.0.0.2, 10.0.0.3"}, "198.51.100.1"},
        {"several headers are one list", "127.0.0.1", {"1.2.3.4, 198.51.100.1", "10.0.0.2"}, "198.51.100.1"},
        {"right-most header first", "127.0.0.1", {"198.51.100.1", "198.51.100.2"}, "198.51.100.2"},
        {"all trusted: the left-most", "127.0.0.1", {"10.0.0.9, 10.0.0.2"}, "10.0.0.9"},
        {"mapped proxy address", "::ffff:127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
        {"canonical form", "127.0.0.1", {"::FFFF:198.51.100.1"}, "198.51.100.1"},
        {"IPv6 client", "127.0.0.1", {"2001:DB8::1"}, "2001:db8::1"},
        {"blanks and empty elements", "127.0.0.1", {" ,198.51.100.1 ,\t, "}, "198.51.100.1"},
        {"malformed right-most: the peer", "127.0.0.1", {"198.51.100.1, unknown"}, "127.0.0.1"},
        {"malformed after a proxy: that proxy", "127.0.0.1", {"198.51.100.1, bad, 10.0.0.2"}, "10.0.0.2"},
        {"address with port is malformed", "127.0.0.1", {"198.51.100.1:4711"}, "127.0.0.1"},
        {"malformed left of the client changes nothing", "127.0.0.1", {"<script>, 198.51.100.1"}, "198.51.100.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(access_control::client_address(c.peer, c.headers, trusted), c.client) << c.name;
}

// An empty AddressRanges trusts no proxy, so even a loopback peer is the client itself.
TEST(ForwardedFor, NoTrustedProxiesIgnoresHeaders) {
    const std::vector<std::string_view> headers{"198.51.100.1"};
    EXPECT_EQ(access_control::client_address("127.0.0.1", headers, AddressRanges()), "127.0.0.1");
}

}  // namespace
