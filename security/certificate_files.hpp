#pragma once

// Loading the server's certificate pair into a TLS context. Shared by the
// listener's start and by the watcher, which tries a renewed pair before it
// takes the running listener down for it.

#include <memory>
#include <stdexcept>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace security {

/// Either file of the pair does not exist (a missing directory or a dangling
/// symbolic link counts the same).
class CertificateFilesMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Any other failure: a file that cannot be read, content that is not a PEM
/// certificate chain or key, a key that does not match the certificate.
class CertificateLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A TLS server context with the library's defaults, holding the chain from
/// `chain_pem` and the key (no password) from `key_pem`. It never asks a
/// client for a certificate. Throws CertificateFilesMissing or
/// CertificateLoadError, each naming the file and the reason.
std::shared_ptr<boost::asio::ssl::context> load_server_context(const std::string& chain_pem,
                                                               const std::string& key_pem);

}  // namespace security
