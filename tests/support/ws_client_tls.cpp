/*
 * Makes TLS clients over TlsStream. connect_tls uses the shared client_tls_context(), while
 * connect_tls_verified builds a fresh client context that trusts one certificate file and checks
 * the peer.
 */
#include "support/beast_ws_client.hpp"

namespace support::detail {

std::unique_ptr<WsClient> connect_tls(const std::string& host, std::uint16_t port, const std::string& path,
                                      std::chrono::milliseconds timeout) {
    auto client = std::make_unique<BeastWsClient<TlsStream>>(client_tls_context());
    client->open(host, port, path, timeout);
    return client;
}

std::unique_ptr<WsClient> connect_tls_verified(const std::string& host, std::uint16_t port,
                                               const std::string& trusted_certificate, const std::string& path,
                                               std::chrono::milliseconds timeout) {
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    // The trusted file is loaded before any connection is tried.
    context->load_verify_file(trusted_certificate);
    context->set_verify_mode(net::ssl::verify_peer);
    // The host goes to the client as well, so that the certificate can be checked against that
    // name or address.
    auto client = std::make_unique<BeastWsClient<TlsStream>>(std::move(context), host);
    client->open(host, port, path, timeout);
    return client;
}

}  // namespace support::detail
