// Origin allow-list: exact origins only, absent header allowed.

#include "access/origin_allow_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

using access_control::OriginAllowList;

TEST(OriginAllowList, ExactOriginsOnly) {
    const auto list = OriginAllowList::parse(" https://App.Example.org , http://localhost:8000,null,http://[::1]:9000");
    const struct {
        std::optional<std::string_view> origin;
        bool allowed;
    } cases[] = {
        {std::nullopt, true},  // a native client
        {"https://app.example.org", true},
        {"HTTPS://APP.EXAMPLE.ORG", true},
        {"http://localhost:8000", true},
        {"null", true},
        {"http://[::1]:9000", true},
        {"https://app.example.org.evil.net", false},
        {"https://evil.app.example.org", false},
        {"https://app.example.or", false},
        {"http://app.example.org", false},
        {"https://app.example.org:443", false},
        {"https://app.example.org/", false},
        {"https://app.example.org/path", false},
        {"https://user@app.example.org", false},
        {"https://app.example.org ", false},
        {"http://localhost:8001", false},
        {"http://localhost", false},
        {"http://localhost:8000x", false},
        {"NULL", false},
        {"", false},
        {"app.example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(list.allows(c.origin), c.allowed) << (c.origin ? *c.origin : "(absent)");
}

TEST(OriginAllowList, EmptyListAllowsAny) {
    for (const auto& list : {OriginAllowList(), OriginAllowList::parse(""), OriginAllowList::parse(" , ")}) {
        EXPECT_TRUE(list.allows_any());
        EXPECT_TRUE(list.allows("https://anything.example"));
        EXPECT_TRUE(list.allows("garbage"));
        EXPECT_TRUE(list.allows(std::nullopt));
    }
}

TEST(OriginAllowList, BadEntriesAreNamed) {
    for (const std::string_view entry : {"app.example.org", "https://app.example.org/", "https://a.org:99999",
                                         "https://", "https://a b.org", "*", "https://*.example.org"}) {
        try {
            OriginAllowList::parse("https://ok.example," + std::string(entry));
            ADD_FAILURE() << "accepted " << entry;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string_view(e.what()).find(entry), std::string_view::npos) << e.what();
        }
    }
}

}  // namespace
