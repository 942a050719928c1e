#include "server/process_setup.hpp"
#include "server/server.hpp"
#include "signalling/console.hpp"
#include "signalling/text_forms.hpp"

#include <boost/asio/ssl/context.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace {

std::string join_path(const std::string& directory, const char* name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool file_missing(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

std::pair<std::string, std::string> ZuzUVOZizizuRurode::get_ssl_certs() const {
    if (cert_path.find("letsencrypt") != std::string::npos)
        return {join_path(cert_path, "fullchain.pem"), join_path(cert_path, "privkey.pem")};
    return {join_path(cert_path, "cert.pem"), join_path(cert_path, "key.pem")};
}

std::shared_ptr<boost::asio::ssl::context> ZuzUVOZizizuRurode::get_ssl_ctx() const {
    if (disable_ssl) return nullptr;
    console::print(text::format("Using TLS with keys in {!r}", cert_path));
    const auto [chain_pem, key_pem] = get_ssl_certs();

    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (file_missing(chain_pem) || file_missing(key_pem)) {
        console::print("Certificates not found, did you run generate_cert.sh?");
        exit_process(1);
    }
    boost::system::error_code ec;
    context->use_certificate_chain_file(chain_pem, ec);
    if (ec) throw std::system_error(ec, "cannot load certificate chain '" + chain_pem + "'");
    context->use_private_key_file(key_pem, boost::asio::ssl::context::pem, ec);
    if (ec) throw std::system_error(ec, "cannot load private key '" + key_pem + "'");
    // Clients are never asked for a certificate.
    context->set_verify_mode(boost::asio::ssl::verify_none);
    return context;
}
