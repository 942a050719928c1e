#include "security/tls_context.hpp"

#include "security/certificate_files.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace security {

namespace {

std::string join_path(const std::string& directory, const char* name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

std::pair<std::string, std::string> TlsContext::get_ssl_certs() const {
    if (cert_path.find("letsencrypt") != std::string::npos)
        return {join_path(cert_path, "fullchain.pem"), join_path(cert_path, "privkey.pem")};
    return {join_path(cert_path, "cert.pem"), join_path(cert_path, "key.pem")};
}

std::shared_ptr<boost::asio::ssl::context> TlsContext::get_ssl_ctx() const {
    if (disable_ssl) return nullptr;
    console::print(text::format("Using TLS with keys in {!r}", cert_path));
    const auto [chain_pem, key_pem] = get_ssl_certs();
    return load_server_context(chain_pem, key_pem);
}

void TlsContext::reload_into(boost::asio::ssl::context& live) const {
    const auto [chain_pem, key_pem] = get_ssl_certs();
    const auto fresh = load_server_context(chain_pem, key_pem);
    SSL_CTX* const from = fresh->native_handle();
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(from, &chain);
    // One call replaces certificate, key and chain together (it checks the
    // pair again). A connection takes its own copy of them when it is made,
    // so the ones already made are not touched.
    if (SSL_CTX_use_cert_and_key(live.native_handle(), SSL_CTX_get0_certificate(from), SSL_CTX_get0_privatekey(from),
                                 chain, 1) != 1) {
        ERR_clear_error();
        throw CertificateLoadError("cannot put the reloaded pair '" + chain_pem + "', '" + key_pem +
                                   "' into the running TLS context");
    }
}

}  // namespace security
