#pragma once

// The client side of TLS to Redis: the CAs that vouch for Redis's
// certificate, and the certificate we show when Redis asks for one
// (tls-auth-clients). TLS 1.2 or later; the certificate chain and the host
// name are always checked, never skipped.

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace redis {

class TlsClient {
public:
    /// Trusts the CAs of `ca_file` (PEM), or the system's when it is empty.
    /// Throws std::runtime_error naming the file and what is wrong with it.
    explicit TlsClient(const std::string& ca_file = {});
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    /// The certificate chain (PEM) shown to a Redis that asks for one.
    /// Throws std::runtime_error naming the file.
    void use_certificate_chain(const std::string& cert_file);
    /// Its private key (PEM). Throws std::runtime_error naming the file, also
    /// when the key is not the certificate's.
    void use_private_key(const std::string& key_file);

    /// Shared by every connection; OpenSSL counts its users.
    boost::asio::ssl::context& context() const { return *context_; }

private:
    std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace redis
