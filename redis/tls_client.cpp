#include "redis/tls_client.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace redis {

namespace {

/// OpenSSL's reasons for the last failure, oldest first, and an empty queue.
std::string openssl_reasons() {
    std::string reasons;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!reasons.empty()) reasons += "; ";
        reasons += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    }
    return reasons.empty() ? std::string("unknown OpenSSL error") : reasons;
}

/// OpenSSL says little about a file it cannot open: we ask first.
void require_readable(const char* what, const std::string& file) {
    std::FILE* opened = std::fopen(file.c_str(), "rb");
    if (opened == nullptr)
        throw std::runtime_error(std::string("cannot read ") + what + " '" + file + "': " + std::strerror(errno));
    std::fclose(opened);
}

}  // namespace

TlsClient::TlsClient(const std::string& ca_file)
    : context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)) {
    SSL_CTX* ctx = context_->native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        throw std::runtime_error("cannot require TLS 1.2 for Redis: " + openssl_reasons());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            throw std::runtime_error("cannot load the system's CA certificates: " + openssl_reasons());
        return;
    }
    require_readable("CA file", ca_file);
    // Only certificates: a file of anything else (or of none) is refused here
    // rather than found wanting at the first handshake.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr || X509_load_cert_file(lookup, ca_file.c_str(), X509_FILETYPE_PEM) <= 0)
        throw std::runtime_error("cannot load CA file '" + ca_file + "': " + openssl_reasons() +
                                 " (expected PEM certificates)");
}

TlsClient::~TlsClient() = default;

void TlsClient::use_certificate_chain(const std::string& cert_file) {
    require_readable("certificate file", cert_file);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(context_->native_handle(), cert_file.c_str()) != 1)
        throw std::runtime_error("cannot load certificate file '" + cert_file + "': " + openssl_reasons() +
                                 " (expected a PEM certificate chain)");
}

void TlsClient::use_private_key(const std::string& key_file) {
    require_readable("key file", key_file);
    ERR_clear_error();
    // Read apart from its use, so that a key that is not PEM and a key of
    // another certificate are told apart.
    std::FILE* file = std::fopen(key_file.c_str(), "rb");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    if (key == nullptr)
        throw std::runtime_error("cannot load key file '" + key_file + "': " + openssl_reasons() +
                                 " (expected a PEM private key)");
    const int used = SSL_CTX_use_PrivateKey(context_->native_handle(), key);
    EVP_PKEY_free(key);
    if (used != 1)
        throw std::runtime_error("the key in '" + key_file + "' is not the certificate's: " + openssl_reasons());
}

}  // namespace redis
