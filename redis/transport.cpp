/*
 * Makes the connection under a Redis client: a TCP connect to a numeric address and, for TLS, the
 * host or IP check and the handshake. All of it races a deadline timer that closes the socket when
 * it fires. Failures become Error values of kind connect_failed or refused, the reason kept
 * separately for refused. Afterwards the stream variant serves reads and writes the same way for
 * plain and TLS.
 */
#include "redis/transport.hpp"

#include "redis/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace redis::detail {

namespace asio = boost::asio;

namespace {

/// rediss:// without CA options trusts the system's CAs; one context serves
/// every such connection.
std::shared_ptr<const TlsClient> system_trust() {
    // A function-local static is built once, on first use, and shared by every TLS connection
    // without CA options; if loading the system's CAs throws, that connect fails and the next one
    // tries again.
    static const auto client = std::make_shared<const TlsClient>();
    return client;
}

}  // namespace

// client_ is declared before stream_, so it is set first and its context can be handed to the Tls
// stream; client must not be null.
Transport::Transport(Plain socket, std::shared_ptr<const TlsClient> client)
    : client_(std::move(client)), stream_(std::in_place_type<Tls>, std::move(socket), client_->context()) {}

Transport::Plain& Transport::socket() noexcept {
    if (auto* plain = std::get_if<Plain>(&stream_)) return *plain;
    // For TLS the TCP socket is the stream's next layer.
    return std::get<Tls>(stream_).next_layer();
}

void Transport::close() {
    boost::system::error_code ignored;
    // Errors are ignored, so close() never throws, even on a socket that is already closed.
    socket().close(ignored);
}

std::string Transport::describe(const boost::system::error_code& ec) {
    // hiredis's words, which the console has always shown for this.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "Server closed the connection";
    return ec.message();
}

bool Transport::is_tls_refusal(const boost::system::error_code& ec) {
    // Any error of the SSL category counts as a refusal; system errors such as a reset do not.
    return ec.category() == asio::error::get_ssl_category();
}

asio::awaitable<std::shared_ptr<Transport>> Transport::connect(const Endpoint& endpoint, const std::string& address,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string where = endpoint.to_string();
    // Only refused keeps the bare reason as its third argument; connect_failed gets an empty one.
    const auto fail = [&where](Error::Kind kind, const std::string& why) {
        return Error(kind, "cannot connect to Redis at " + where + ": " + why,
                     kind == Error::Kind::refused ? why : std::string());
    };
    boost::system::error_code not_numeric;
    const auto ip = asio::ip::make_address(address, not_numeric);
    // Host names must be resolved beforehand; a name here fails before any socket is opened.
    if (not_numeric) throw fail(Error::Kind::connect_failed, "'" + address + "' is not a numeric address");

    std::shared_ptr<Transport> transport;
    if (endpoint.tls)
        transport =
            std::make_shared<Transport>(Plain(executor), endpoint.tls_client ? endpoint.tls_client : system_trust());
    else
        transport = std::make_shared<Transport>(Plain(executor));

    // Shared with the timer's handler, which may already be queued when the
    // connection is made.
    struct Watch {
        bool over = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(executor, deadline);
    // The handler holds transport and watch by shared_ptr so both outlive this coroutine. When the
    // timer is cancelled (destroyed at the end) ec is set and nothing happens; over stops a
    // handler already queued from closing a transport now in use.
    timer.async_wait([transport, watch](boost::system::error_code ec) {
        if (ec || watch->over) return;
        watch->fired = true;
        // Closing makes the pending connect or handshake fail with operation_aborted, which the
        // catch reports as a timeout through fired.
        transport->close();
    });

    Tls* tls = std::get_if<Tls>(&transport->stream_);
    bool handshaking = false;
    try {
        co_await transport->socket().async_connect({ip, endpoint.port}, asio::use_awaitable);
        // Nagle's algorithm is turned off so that small commands are sent at once.
        transport->socket().set_option(asio::ip::tcp::no_delay(true));
        if (tls) {
            SSL* ssl = tls->native_handle();
            boost::system::error_code is_name;
            asio::ip::make_address(endpoint.host, is_name);
            // is_name is set when the host does not parse as an IP address.
            if (is_name) {
                // SNI names a host, never an address (RFC 6066).
                SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
                // OpenSSL then checks that the certificate names this host.
                SSL_set1_host(ssl, endpoint.host.c_str());
            } else {
                // For an IP literal the certificate must carry that address instead of a name.
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str());
            }
            handshaking = true;
            co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        }
    } catch (const boost::system::system_error& e) {
        // over is set before fired is read, so a timer handler that runs later does nothing.
        watch->over = true;
        // A timeout is reported over the error itself, which after close() is only
        // operation_aborted.
        if (watch->fired)
            throw fail(Error::Kind::connect_failed, std::string(handshaking ? "the TLS handshake " : "") +
                                                        "timed out after " + std::to_string(limit.count()) + " ms");
        if (!handshaking) throw fail(Error::Kind::connect_failed, describe(e.code()));
        // A failed certificate check is reported as refused with OpenSSL's reason, which says more
        // than the handshake error.
        const long verified = SSL_get_verify_result(tls->native_handle());
        if (verified != X509_V_OK)
            throw fail(Error::Kind::refused, std::string("the certificate of Redis did not verify: ") +
                                                 X509_verify_cert_error_string(verified));
        throw fail(is_tls_refusal(e.code()) ? Error::Kind::refused : Error::Kind::connect_failed,
                   "TLS handshake failed: " + describe(e.code()));
    }
    // Set before returning so that a timer handler already queued leaves the live connection open;
    // the timer is cancelled as it is destroyed here.
    watch->over = true;
    co_return transport;
}

}  // namespace redis::detail
