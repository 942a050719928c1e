#include "security/tls_context.hpp"

#include "security/certificate_files.hpp"
#include "signalling/console.hpp"
#include "signalling/text_forms.hpp"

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

}  // namespace security
