// The Prometheus fixture itself, against a static exposition served by the
// test: a target that answers is up and its figures can be queried; one
// that does not is down.

#include "support/ports.hpp"
#include "support/prometheus_server.hpp"
#include "support/static_http_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace support;

TEST(PrometheusFixture, ScrapesATargetAndAnswersQueries) {
    if (::access(prometheus_binary, X_OK) != 0)
        GTEST_SKIP() << prometheus_binary << " not installed (Debian package prometheus)";
    StaticHttpServer exposition(
        "# HELP fixture_answers_total Answers given.\n"
        "# TYPE fixture_answers_total counter\n"
        "fixture_answers_total{kind=\"static\"} 42\n",
        "text/plain; version=0.0.4; charset=utf-8");
    const std::string up = "127.0.0.1:" + std::to_string(exposition.port());
    const std::string down = "127.0.0.1:" + std::to_string(free_port());  // nothing listens there

    PrometheusServer prometheus({{up}, {down}});
    EXPECT_TRUE(prometheus.wait_for_health(up, "up")) << prometheus.report();
    EXPECT_TRUE(prometheus.wait_for_health(down, "down")) << prometheus.report();
    EXPECT_EQ(prometheus.wait_for_value("fixture_answers_total{kind=\"static\"}", 42), 42);
    EXPECT_EQ(prometheus.query("up{instance=\"" + up + "\"}"), 1);
    EXPECT_EQ(prometheus.query("no_such_metric"), std::nullopt);
    EXPECT_GT(exposition.requests(), 0u);
}

}  // namespace
