// Memory that a crowd of peers took comes back to the system once they have
// gone: the server's resident set falls back most of the way to where it
// stood before they came. Amounts, not speed: the margins are wide.

#include "support/raw_peers.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace support;

constexpr std::size_t peers_in_the_crowd = 5000;
/// Of what the peers added to the resident set, this share at least comes back.
constexpr double share_returned = 0.8;
constexpr auto return_limit = std::chrono::seconds(60);

TEST(MemoryReturn, WhatIdlePeersTookComesBackAfterTheyLeave) {
    // The sanitizer's allocator holds freed memory in quarantine and returns
    // none of it on malloc_trim: only the optimised build can show it.
    if (simple_server_sanitized) GTEST_SKIP() << "the sanitizer build keeps freed memory in its own allocator";
    ServerConfig config;
    auto server = ServerProcess::start_listening(config);
    // A few peers come and go first, so that what the first connection sets
    // up for good counts as the idle figure.
    register_raw_peers(server->port(), 10, "warm", 10, [&] { server->running(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server->running();
    const long idle = resident_kib(server->pid());

    auto crowd = register_raw_peers(server->port(), peers_in_the_crowd, "peer", 100, [&] { server->running(); });
    const long peak = resident_kib(server->pid());
    ASSERT_GT(peak - idle, 4 * 1024) << "the crowd should take megabytes; idle " << idle << " KiB, peak " << peak
                                     << " KiB";

    // The server looks at its connection count every 2 s: a crowd that came
    // and went between two looks is not seen (a known gap: the count should
    // keep its own high-water mark). The crowd stays for two looks.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    server->running();
    crowd.clear();
    const long enough = peak - static_cast<long>(share_returned * static_cast<double>(peak - idle));
    long now = peak;
    server->wait_until(
        [&] {
            now = resident_kib(server->pid());
            return now <= enough;
        },
        return_limit, std::chrono::milliseconds(500));
    EXPECT_LE(now, enough) << "idle " << idle << " KiB, peak " << peak << " KiB, " << return_limit.count()
                           << " s after the peers left " << now << " KiB";
    RecordProperty("idle_kib", static_cast<int>(idle));
    RecordProperty("peak_kib", static_cast<int>(peak));
    RecordProperty("after_kib", static_cast<int>(now));
    std::printf("resident set: idle %ld KiB, peak %ld KiB, after the peers left %ld KiB\n", idle, peak, now);
    EXPECT_TRUE(server->running());
}

}  // namespace
