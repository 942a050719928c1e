/*
 * Holds the transport-independent parts of the test WebSocket client. The connect functions pass
 * the work to the plain or TLS factories, and recv_text turns recv's time-out or binary result
 * into an exception. Endpoints and close information get text forms for logs and gtest output, and
 * CloseInfo gets an equality for assertions.
 */
#include "support/ws_client.hpp"

#include "support/ws_client_factory.hpp"

#include <string>

namespace support {

std::string Endpoint::logged_form() const {
    // Loopback peers carry flowinfo and scope id 0.
    std::string text = "('" + address + "', " + std::to_string(port);
    // IPv6 endpoints get two more tuple members, as in ('::1', 40001, 0, 0); IPv4 ones stay a
    // pair.
    if (is_v6) text += ", 0, 0";
    return text + ")";
}

ConnectionEnded::ConnectionEnded(CloseInfo info)
    : std::runtime_error("connection ended (close code " + std::to_string(info.code) +
                         (info.reason.empty() ? "" : ", reason '" + info.reason + "'") + ")"),
      info_(std::move(info)) {}

std::unique_ptr<WsClient> WsClient::connect(const std::string& host, std::uint16_t port, const std::string& path,
                                            bool tls, std::chrono::milliseconds timeout) {
    // Without `tls` the plain factory is used; with it, the TLS factory that does not verify the
    // certificate.
    return tls ? detail::connect_tls(host, port, path, timeout) : detail::connect_plain(host, port, path, timeout);
}

std::unique_ptr<WsClient> WsClient::connect_with_headers(
    const std::string& host, std::uint16_t port, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers, std::chrono::milliseconds timeout) {
    // Extra headers only reach the plain factory; no TLS connection here takes headers.
    return detail::connect_plain(host, port, path, timeout, headers);
}

std::unique_ptr<WsClient> WsClient::connect_verified(const std::string& host, std::uint16_t port,
                                                     const std::string& trusted_certificate, const std::string& path,
                                                     std::chrono::milliseconds timeout) {
    return detail::connect_tls_verified(host, port, trusted_certificate, path, timeout);
}

std::string WsClient::recv_text(std::chrono::milliseconds timeout) {
    auto message = recv(timeout);
    // nullopt from recv means the time-out passed; the error names the remote address and the
    // limit in milliseconds.
    if (!message)
        throw std::runtime_error("no message from " + remote_endpoint().address + " within " +
                                 std::to_string(timeout.count()) + " ms");
    // The binary payload is put into the message as it is.
    if (message->binary) throw std::runtime_error("expected a text message, got a binary one: '" + message->data + "'");
    return std::move(message->data);
}

std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint) { return out << endpoint.logged_form(); }

std::ostream& operator<<(std::ostream& out, const CloseInfo& info) {
    return out << "CloseInfo{" << info.code << ", '" << info.reason << "'}";
}

// Both code and reason must match, so EXPECT_EQ on a CloseInfo also checks the reason text.
bool operator==(const CloseInfo& a, const CloseInfo& b) { return a.code == b.code && a.reason == b.reason; }

}  // namespace support
