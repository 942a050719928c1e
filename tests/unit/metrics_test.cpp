// The metrics component: the plain counters as the scrape shows them, the
// process figures, the event-loop lag monitor, and the exposition as
// Prometheus's own checker judges it.

#include "metrics/metrics.hpp"
#include "metrics/loop_lag.hpp"
#include "metrics/process_stats.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using metrics::HandshakeFailure;
using metrics::MessageKind;
using metrics::Refusal;

bool has_line(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l == line) return true;
    return false;
}

/// A story's worth of counts, every kind of figure touched once at least.
metrics::Metrics& counted(metrics::Metrics& m) {
    auto& c = m.counters();
    c.connections.open_on(metrics::Transport::tls) += 2;
    c.connections.open_on(metrics::Transport::plain) += 1;
    c.connections.accepted += 5;
    c.connections.refused[Refusal::draining] += 1;
    c.connections.refused[Refusal::not_websocket] += 2;
    c.connections.handshakes_failed[HandshakeFailure::hello_refused] += 1;
    c.connections.count_close(1000);
    c.connections.count_close(1000);
    c.connections.count_close(1006);
    c.connections.count_close(4001);
    c.messages.received[MessageKind::relay] += 7;
    c.messages.sent[MessageKind::relay] += 6;
    c.messages.received_bytes[MessageKind::relay] += 1400;
    c.messages.sent[MessageKind::room_message] += 4;
    c.messages.received[MessageKind::control] += 3;
    c.messages.sends_dropped += 1;
    c.messages.sends_waited += 2;
    c.messages.pings += 9;
    c.reloads[metrics::ReloadOutcome::failed] += 1;
    m.set_registry_sizes([] { return metrics::RegistrySizes{4, 1, 2, 3}; });
    m.set_certificate_not_after(std::chrono::system_clock::from_time_t(1'900'000'000));
    m.observe_loop_lag(3ms);
    m.observe_loop_lag(300ms);
    return m;
}

TEST(MetricsScrape, ShowsEveryCountUnderItsNameAndLabels) {
    metrics::Metrics m({"1.2.3", "abcdef123456"});
    const std::string text = counted(m).scrape();
    for (const char* line : {
             "# TYPE simple_server_connections_open gauge",
             "simple_server_connections_open{transport=\"plain\"} 1",
             "simple_server_connections_open{transport=\"tls\"} 2",
             "# TYPE simple_server_connections_accepted_total counter",
             "simple_server_connections_accepted_total 5",
             "simple_server_connections_refused_total{reason=\"draining\"} 1",
             "simple_server_connections_refused_total{reason=\"not_websocket\"} 2",
             "simple_server_connections_refused_total{reason=\"forbidden\"} 0",
             "simple_server_handshakes_failed_total{reason=\"hello_refused\"} 1",
             "simple_server_handshakes_failed_total{reason=\"tls\"} 0",
             "simple_server_connections_closed_total{code=\"1000\"} 2",
             "simple_server_connections_closed_total{code=\"1006\"} 1",
             "simple_server_connections_closed_total{code=\"other\"} 1",
             "simple_server_messages_received_total{kind=\"relay\"} 7",
             "simple_server_messages_received_total{kind=\"control\"} 3",
             "simple_server_messages_sent_total{kind=\"relay\"} 6",
             "simple_server_messages_sent_total{kind=\"room_message\"} 4",
             "simple_server_received_bytes_total{kind=\"relay\"} 1400",
             "simple_server_sends_dropped_total 1",
             "simple_server_sends_waited_total 2",
             "simple_server_keepalive_pings_total 9",
             "simple_server_certificate_reloads_total{outcome=\"loaded\"} 0",
             "simple_server_certificate_reloads_total{outcome=\"failed\"} 1",
             "simple_server_peers 4",
             "simple_server_sessions 1",
             "simple_server_rooms 2",
             "simple_server_room_members 3",
             "simple_server_certificate_expiry_timestamp_seconds 1900000000",
             "# TYPE simple_server_event_loop_lag_seconds histogram",
             "simple_server_event_loop_lag_seconds_count 2",
             "simple_server_event_loop_lag_seconds_bucket{le=\"0.005\"} 1",
             "simple_server_event_loop_lag_seconds_bucket{le=\"0.25\"} 1",
             "simple_server_event_loop_lag_seconds_bucket{le=\"0.5\"} 2",
             "simple_server_build_info{commit=\"abcdef123456\",version=\"1.2.3\"} 1",
             "# TYPE process_cpu_seconds_total counter",
         }) {
        EXPECT_TRUE(has_line(text, line)) << "missing: " << line << "\nin:\n" << text;
    }
    // Close codes never seen are left out rather than shown as seventeen zeros.
    EXPECT_EQ(text.find("code=\"1001\""), std::string::npos);
}

TEST(MetricsScrape, LeavesOutWhatTheServerHasNotProvided) {
    metrics::Metrics m;
    const std::string text = m.scrape();
    for (const char* name : {"simple_server_peers", "simple_server_certificate_expiry_timestamp_seconds"})
        EXPECT_EQ(text.find(name), std::string::npos) << name;
    m.set_certificate_not_after(std::nullopt);
    EXPECT_EQ(m.scrape().find("simple_server_certificate_expiry"), std::string::npos);
}

TEST(MetricsScrape, PassesPromtoolCheck) {
    if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    metrics::Metrics m;
    const auto file = std::filesystem::temp_directory_path() / ("simple_server_scrape_" + std::to_string(::getpid()));
    std::ofstream(file) << counted(m).scrape();
    // promtool also lints: names, units, _total suffixes, help texts.
    const std::string command = "/usr/bin/promtool check metrics < '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

TEST(ProcessStats, ParsesStatLinesCountingFromTheLastParenthesis) {
    struct Case {
        const char* line;
        std::optional<metrics::StatFields> expected;
    };
    // Fields 3..24 after the name; utime 14, stime 15, starttime 22, rss 24.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22";
    const std::string odd_name = "42 (a) b (c d)" + tail;
    const std::string plain = "42 (simple_server)" + tail;
    const std::vector<Case> cases = {
        {plain.c_str(), metrics::StatFields{11, 12, 19, 21}},
        {odd_name.c_str(), metrics::StatFields{11, 12, 19, 21}},
        {"42 (x) S 1 2 3", std::nullopt},
        {"no parenthesis at all", std::nullopt},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 x 12 13 14 15 16 17 18 19 20 21 22", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = metrics::parse_proc_stat(c.line);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->utime_ticks, c.expected->utime_ticks);
        EXPECT_EQ(parsed->stime_ticks, c.expected->stime_ticks);
        EXPECT_EQ(parsed->start_ticks, c.expected->start_ticks);
        EXPECT_EQ(parsed->rss_pages, c.expected->rss_pages);
    }
}

TEST(ProcessStats, ReadsThisProcess) {
    const auto before = metrics::read_process_stats();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto after = metrics::read_process_stats();
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_EQ(after.open_fds, before.open_fds + 2);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(after.max_fds, static_cast<double>(limit.rlim_cur));
    EXPECT_GT(after.resident_memory_bytes, 1e6);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(after.start_time_seconds, now + 1);
    EXPECT_GT(after.start_time_seconds, now - 3600) << "this test process started within the hour";
}

TEST(LoopLagMonitor, RecordsAStallOnceThenStopsLeavingNoWork) {
    boost::asio::io_context context;
    std::vector<std::chrono::steady_clock::duration> samples;
    metrics::LoopLagMonitor monitor(context.get_executor(), 5ms, [&](auto lateness) {
        samples.push_back(lateness);
        if (samples.size() == 1)
            boost::asio::post(context, [] { std::this_thread::sleep_for(200ms); });  // a stalled loop
        if (samples.size() == 4) monitor.stop();
    });
    monitor.start();
    context.run();  // returns only once the monitor holds no pending tick

    ASSERT_EQ(samples.size(), 4u);
    int stalled = 0;
    for (auto lateness : samples)
        if (lateness >= 190ms) ++stalled;
    EXPECT_EQ(stalled, 1) << "the stall shows in one tick, not as a burst of catch-up ticks";
}

}  // namespace
