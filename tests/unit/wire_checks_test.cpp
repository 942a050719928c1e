// The two checks the WebSocket layer adds to Beast's: where a text message may
// end, and which close codes may travel in a Close frame.

#include "websocket/close_codes.hpp"
#include "websocket/utf8_end.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

using ws::detail::close_code_allowed_on_wire;
using ws::detail::ends_on_whole_code_point;

TEST(Utf8End, OnlyAWholeLastCodePointEndsAMessage) {
    struct Case {
        std::string_view text;
        bool whole;
    };
    const Case cases[] = {
        {"", true},
        {"ab", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"ab\xF0\x9F\x98\x80", true},
        {"ab\xC3", false},
        {"ab\xE2\x82", false},
        {"ab\xF0\x9F", false},
        {"ab\xF0\x9F\x98", false},
        {"\x80", false},                  // continuation with no lead
        {"a\xC3\xA9\x80", false},         // one continuation too many
        {"\x80\x80\x80\x80\x80", false},  // more than any sequence holds
        {"a\xFF", false},                 // no lead byte of any length
    };
    for (const Case& c : cases) EXPECT_EQ(ends_on_whole_code_point(c.text), c.whole) << testing::PrintToString(c.text);
}

TEST(CloseCodes, OnlyCodesDefinedForUseTravel) {
    for (const std::uint16_t code :
         {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4000, 4999})
        EXPECT_TRUE(close_code_allowed_on_wire(code)) << code;
    for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535})
        EXPECT_FALSE(close_code_allowed_on_wire(code)) << code;
}

}  // namespace
