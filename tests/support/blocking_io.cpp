/*
 * Implements the shared helpers that the Beast-based clients use: running a context without
 * blocking, resolving names, formatting host and port, turning endpoints into text, computing
 * deadlines, providing the shared TLS client context, and fingerprinting certificates.
 */
#include "support/blocking_io.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

namespace support::detail {

void poll(net::io_context& ioc) {
    // A context that ran out of work stays stopped, and poll() would run nothing until it is
    // restarted.
    if (ioc.stopped()) ioc.restart();
    ioc.poll();
}

tcp::resolver::results_type resolve(net::io_context& ioc, const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    // numeric_service holds because the port is always given as decimal digits.
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) throw std::runtime_error("cannot resolve " + host_and_port(host, port) + ": " + ec.message());
    return results;
}

std::string host_and_port(const std::string& host, std::uint16_t port) {
    // Any colon is taken to mean an IPv6 literal: "::1" with 8080 gives "[::1]:8080".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool is_numeric_host(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

Endpoint to_endpoint(const tcp::endpoint& endpoint) {
    // inet_ntop rather than address::to_string(): the latter appends a zone.
    char text[INET6_ADDRSTRLEN] = {};
    Endpoint result;
    result.port = endpoint.port();
    if (endpoint.protocol() == tcp::v6()) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
        inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
        result.is_v6 = true;
    } else {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(endpoint.data());
        inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    }
    result.address = text;
    return result;
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

net::ssl::context& client_tls_context() {
    // The server's certificate is self-signed: tests check behaviour, not trust.
    static net::ssl::context context = [] {
        net::ssl::context ctx(net::ssl::context::tls_client);
        ctx.set_verify_mode(net::ssl::verify_none);
        return ctx;
    }();
    return context;
}

std::string sha256_fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        throw std::runtime_error("cannot compute a certificate's SHA-256 fingerprint");
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    // A 32-byte SHA-256 digest gives 32 hex pairs joined by 31 colons, 95 characters in all.
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace support::detail
