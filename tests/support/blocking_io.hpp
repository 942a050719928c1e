#pragma once

// Internal to the support library: the pieces the Beast-based clients share.
// Includes Asio, so only the support .cpp files include it.

#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct x509_st;

namespace support::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

/// Runs handlers on `ioc` until `done()` holds or `deadline` passes. Gives
/// done() in the end; returns early when the context has no work left.
template <class Done>
bool run_until(net::io_context& ioc, Done&& done, Clock::time_point deadline) {
    while (!done()) {
        if (ioc.stopped()) ioc.restart();
        if (Clock::now() >= deadline) return false;
        if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) return done();
    }
    return true;
}

/// Runs every handler that is ready now, without waiting.
void poll(net::io_context& ioc);

/// Completion slot for one blocking step. Handlers own a share of it, so a
/// step abandoned at its time limit never writes into a dead frame.
struct StepResult {
    bool done = false;
    boost::system::error_code ec;
};
using StepPtr = std::shared_ptr<StepResult>;

/// A handler that records its error code into `step`.
inline auto record_into(const StepPtr& step) {
    return [step](boost::system::error_code ec, auto&&...) {
        step->done = true;
        step->ec = ec;
    };
}

/// Resolves numerically where possible; throws std::runtime_error naming host and port.
tcp::resolver::results_type resolve(net::io_context& ioc, const std::string& host, std::uint16_t port);

/// "host:port", with brackets around an IPv6 address.
std::string host_and_port(const std::string& host, std::uint16_t port);

/// True when `host` is a numeric IPv4 or IPv6 address (no SNI is sent for those).
bool is_numeric_host(const std::string& host);

Endpoint to_endpoint(const tcp::endpoint& endpoint);

Clock::time_point deadline_after(std::chrono::milliseconds timeout);

/// The TLS client context shared by all test clients: no certificate checks.
net::ssl::context& client_tls_context();

/// SHA-256 of the certificate's DER form, as uppercase hex pairs joined by ':'.
std::string sha256_fingerprint(x509_st* certificate);

}  // namespace support::detail
