// The metrics route's allow list: addresses and CIDR ranges of both
// families, matched against the host text the layer gives.

#include "security/address_allow_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using security::AddressAllowList;
using security::AddressRange;

struct MatchCase {
    const char* range;
    const char* host;
    bool contained;
};

TEST(AddressRange, MatchesByPrefix) {
    const std::vector<MatchCase> cases = {
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "127.255.1.2", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.3", "10.1.2.3", true},  // a single address is a /32
        {"10.1.2.3", "10.1.2.4", false},
        {"192.168.0.0/23", "192.168.1.200", true},  // a prefix that ends inside a byte
        {"192.168.0.0/23", "192.168.2.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::/0", "127.0.0.1", false},  // the families never match each other
        {"0.0.0.0/0", "::1", false},
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // an IPv4 client seen through an IPv6 socket
        {"127.0.0.0/8", "not an address", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddressRange::parse(c.range).contains(c.host), c.contained) << c.range << " / " << c.host;
}

TEST(AddressRange, RejectsWhatIsNoAddressOrRangeNamingIt) {
    for (const char* text : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1",
                             "300.0.0.1", "10.0.0.0/8/8"}) {
        try {
            AddressRange::parse(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'" + std::string(text) + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(AddressAllowList, AllowsAClientOfAnyEntry) {
    const AddressAllowList loopback({"127.0.0.0/8", "::1"});
    ws::RemoteAddress client;
    for (const auto& [host, allowed] : std::vector<std::pair<const char*, bool>>{
             {"127.0.0.1", true}, {"::1", true}, {"10.0.0.1", false}, {"::2", false}}) {
        client.host = host;
        EXPECT_EQ(loopback.allows(client), allowed) << host;
    }
    client.host = "127.0.0.1";
    EXPECT_FALSE(AddressAllowList(std::vector<std::string>{}).allows(client)) << "an empty list allows nobody";
}

}  // namespace
