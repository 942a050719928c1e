// When the server gives memory back: after the open connections have fallen
// to half their highest count since the last return, by a few hundred at
// least, and never for the small ups and downs of a quiet server.

#include "server/memory_return.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MemoryReturn, ReturnsAfterALargeDropOnly) {
    struct Case {
        std::size_t high;
        std::size_t open;
        bool returns;
    };
    for (const Case c :
         {Case{0, 0, false}, Case{100, 0, false}, Case{255, 0, false}, Case{256, 0, true}, Case{1000, 500, true},
          Case{1000, 501, false}, Case{20000, 10000, true}, Case{20000, 10500, false}, Case{300, 400, false}}) {
        SCOPED_TRACE(testing::Message() << "highest " << c.high << ", open " << c.open);
        EXPECT_EQ(MemoryReturn::dropped_enough(c.high, c.open), c.returns);
    }
}

}  // namespace
