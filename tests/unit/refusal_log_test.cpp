// Refusal lines: one per refusal up to the rate, then a count of the rest.

#include "text/refusal_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using text::RefusalLog;

// A fixed instant 1000 seconds after the clock's epoch; every call passes its own time, so the
// tests step through seconds without reading the clock.
const RefusalLog::clock::time_point t0 = RefusalLog::clock::time_point{} + 1000s;

TEST(RefusalLog, FloodIsBounded) {
    std::ostringstream out;
    RefusalLog log(out, 3);
    // All 100000 refusals fall within the first 0.1 s of one second (i microseconds, up to 99999
    // µs), so with a rate of 3 only the first three lines are written.
    for (int i = 0; i < 100000; ++i) log.refuse("token expired", "203.0.113.5", t0 + i * 1us);
    EXPECT_EQ(out.str(),
              "refused 203.0.113.5: token expired\n"
              "refused 203.0.113.5: token expired\n"
              "refused 203.0.113.5: token expired\n");
    log.refuse("origin not allowed", "203.0.113.6", t0 + 1s);
    // Each of the first three lines is 35 characters ("refused " 8, the address 11, ": " 2, the
    // reason 13, newline 1). At t0 + 1s a new second begins, so the count 100000 - 3 = 99997 is
    // written before the new line.
    EXPECT_EQ(out.str().substr(3 * 35),
              "99997 refusal lines suppressed\n"
              "refused 203.0.113.6: origin not allowed\n");
}

TEST(RefusalLog, FlushWritesTheSummaryOnceTheSecondIsOver) {
    std::ostringstream out;
    RefusalLog log(out, 1);
    log.refuse("a", "x", t0);
    log.refuse("b", "y", t0 + 10ms);
    // At 500 ms the first second is not over, so the one suppressed refusal is not reported yet.
    log.flush(t0 + 500ms);
    EXPECT_EQ(out.str(), "refused x: a\n");
    log.flush(t0 + 1s);
    EXPECT_EQ(out.str(), "refused x: a\n1 refusal lines suppressed\n");
    // The count was written once; with nothing suppressed since, a later flush adds nothing.
    log.flush(t0 + 3s);
    EXPECT_EQ(out.str(), "refused x: a\n1 refusal lines suppressed\n");
}

TEST(RefusalLog, ControlCharactersCannotForgeLines) {
    std::ostringstream out;
    RefusalLog log(out, 10);
    log.refuse("bad\nrefused 1.2.3.4: fake", "a\r\x1b[2J", t0);
    // Each of \n, \r and ESC becomes '?', so the injected newline cannot start a line that looks
    // like a refusal; the printable "[2J" is kept.
    EXPECT_EQ(out.str(), "refused a??[2J: bad?refused 1.2.3.4: fake\n");
}

}  // namespace
