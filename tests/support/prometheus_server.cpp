/*
 * Runs a real Prometheus for tests and asks it questions over its HTTP API. The constructor writes
 * a YAML configuration with one job per target into a fresh temporary directory and starts the
 * binary on a port from free_port(). It then polls /-/ready every 100 ms for up to 30 s, or until
 * the process exits. Every question goes through get(), and api_data() unwraps the JSON "data"
 * member. wait_for_value() and wait_for_health() repeat their question every 200 ms until it
 * matches or the time is up. Destruction ends the process first and only then removes the
 * directory.
 */
#include "support/prometheus_server.hpp"

#include "support/http_client.hpp"
#include "support/ports.hpp"

#include <boost/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Keeps the unreserved URI characters and writes every other byte as % plus two upper-case hex
// digits. For example, '{' is 0x7B, so c >> 4 = 7 gives '7' and c & 15 = 11 gives 'B', which makes
// "%7B".
std::string percent_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Each target gets its own job named after its index (target0, target1, ...), so the job names
// stay distinct. Prometheus uses the address as the target's instance label, and target_health()
// matches on that label.
std::string configuration(const std::vector<ScrapeTarget>& targets) {
    std::string text =
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        "scrape_configs:\n";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& target = targets[i];
        text += "  - job_name: target" + std::to_string(i) + "\n" + "    metrics_path: \"" + target.metrics_path +
                "\"\n" + "    scheme: " + (target.tls ? "https" : "http") + "\n" +
                (target.tls ? "    tls_config:\n      insecure_skip_verify: true\n" : "") +
                "    static_configs:\n"
                "      - targets: [\"" +
                target.address + "\"]\n";
    }
    return text;
}

/// The "data" member of a successful API answer.
json::value api_data(const std::string& body) {
    // A body that is not JSON makes parse() throw, and a missing member makes at() throw.
    const json::value answer = json::parse(body);
    if (answer.at("status").as_string() != "success") throw std::runtime_error("Prometheus API answered: " + body);
    return answer.at("data");
}

}  // namespace

PrometheusServer::PrometheusServer(const std::vector<ScrapeTarget>& targets) {
    // The binary is checked before any directory is made, so this failure leaves no files behind.
    if (::access(prometheus_binary, X_OK) != 0)
        throw std::runtime_error(std::string(prometheus_binary) + " not found (Debian package prometheus)");
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char scratch[] = "/tmp/simple_server_prometheus_XXXXXX";
    if (::mkdtemp(scratch) == nullptr) throw std::runtime_error("cannot make a directory for Prometheus");
    directory_ = scratch;
    // The temporary stream is flushed and closed at the end of this statement, before Prometheus
    // is started and reads the file.
    std::ofstream(directory_ + "/prometheus.yml") << configuration(targets);

    port_ = free_port();
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--config.file=" + directory_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + directory_ + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        prometheus_binary);

    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The loop also stops when the process has exited, so a crash at start does not wait out the
    // whole 30 s.
    while (Clock::now() < deadline && process_->running()) {
        try {
            // While Prometheus is not yet listening, the request throws and the throw is caught. A
            // reply other than 200 also means another try.
            if (http_request("127.0.0.1", port_, "GET", "/-/ready").status == 200) return;
        } catch (const std::runtime_error&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The output must be taken before reset(), because process_ is gone after it. The cleanup
    // happens here because no destructor runs when a constructor throws.
    const std::string output = process_->report();
    process_.reset();
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("Prometheus did not become ready:\n" + output);
}

PrometheusServer::~PrometheusServer() {
    process_.reset();  // kills it by its id and reaps it
    // The error_code overload keeps the destructor from throwing when the directory cannot be
    // removed.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string PrometheusServer::get(const std::string& target) {
    const auto reply = http_request("127.0.0.1", port_, "GET", target);
    // A 400 or 422 still carries the API's JSON error object. api_data() then throws with that
    // body, which names the reason.
    if (reply.status != 200 && reply.status != 400 && reply.status != 422)
        throw std::runtime_error("Prometheus answered " + std::to_string(reply.status) + " to " + target);
    return reply.body;
}

std::optional<std::string> PrometheusServer::target_health(const std::string& address) {
    const auto data = api_data(get("/api/v1/targets?state=active"));
    for (const auto& target : data.at("activeTargets").as_array()) {
        if (target.at("labels").at("instance").as_string() == address)
            return std::string(target.at("health").as_string());
    }
    return std::nullopt;
}

// The PromQL is percent-encoded because it goes into the query string.
std::optional<double> PrometheusServer::query(const std::string& promql) {
    const auto data = api_data(get("/api/v1/query?query=" + percent_encoded(promql)));
    const auto& result = data.at("result").as_array();
    if (result.empty()) return std::nullopt;
    // An instant vector's sample is [time, "value"]; a scalar's is the pair itself.
    const auto& sample = data.at("resultType").as_string() == "vector" ? result.at(0).at("value") : data.at("result");
    return std::stod(std::string(sample.at(1).as_string()));
}

std::optional<double> PrometheusServer::wait_for_value(const std::string& promql, double expected,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::optional<double> value;
    for (;;) {
        value = query(promql);
        // query() runs at least once, even with a zero timeout. Errors it throws are passed on
        // rather than retried. The comparison is exact.
        if ((value && *value == expected) || Clock::now() >= deadline) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool PrometheusServer::wait_for_health(const std::string& address, const std::string& health,
                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A nullopt never equals `health`, so a target that is not listed yet keeps the loop
        // polling.
        if (target_health(address) == health) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace support

// Boost.JSON's sources, compiled here once: the tests need no library for it.
#include <boost/json/src.hpp>
