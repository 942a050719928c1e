#pragma once

// Where the server's certificate pair lives, and the TLS context loaded from
// it for each start of the listener.

#include <memory>
#include <string>
#include <utility>

namespace boost::asio::ssl {
class context;
}

namespace security {

class TlsContext {
public:
    TlsContext(std::string cert_path, bool disable_ssl) : cert_path(std::move(cert_path)), disable_ssl(disable_ssl) {}

    /// The certificate chain and key files under `cert_path`: "fullchain.pem"
    /// and "privkey.pem" in a directory of Let's Encrypt, else "cert.pem" and
    /// "key.pem".
    std::pair<std::string, std::string> get_ssl_certs() const;

    /// A fresh context holding the pair, or none when TLS is off. Throws
    /// CertificateFilesMissing or CertificateLoadError (certificate_files.hpp);
    /// what a missing pair means for the process is the caller's decision.
    std::shared_ptr<boost::asio::ssl::context> get_ssl_ctx() const;

    /// Loads the pair afresh on the side and, only once it has loaded, puts
    /// its chain and key into `live`, the context the running listener hands
    /// new handshakes: those use the new pair, established connections keep
    /// theirs. Throws as get_ssl_ctx() does, leaving `live` as it was.
    void reload_into(boost::asio::ssl::context& live) const;

    std::string cert_path;
    bool disable_ssl;
};

}  // namespace security
