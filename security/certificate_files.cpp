#include "security/certificate_files.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace security {

namespace {

/// The whole file. Reading it ourselves tells a missing file from an
/// unreadable one by its errno, which OpenSSL's own file loading blurs.
std::string read_whole_file(const std::string& path, const char* what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        const std::string message = std::string(what) + " '" + path + "' " +
                                    (error == ENOENT || error == ENOTDIR ? "not found" : "cannot be opened") + ": " +
                                    std::strerror(error);
        if (error == ENOENT || error == ENOTDIR) throw CertificateFilesMissing(message);
        throw CertificateLoadError(message);
    }
    std::string content;
    char block[16384];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0) {
            content.append(block, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throw CertificateLoadError(std::string("cannot read ") + what + " '" + path + "': " + std::strerror(error));
        }
    }
    ::close(fd);
    return content;
}

[[noreturn]] void load_failed(const char* what, const std::string& path, const boost::system::error_code& ec,
                              bool encrypted = false) {
    // Leave nothing on this thread's error queue for the next TLS operation to trip over.
    ::ERR_clear_error();
    throw CertificateLoadError(std::string("cannot load ") + what + " '" + path + "': " +
                               (encrypted ? "the key is encrypted, and no password is ever supplied" : ec.message()));
}

/// OpenSSL's reasons for a file that is not PEM at all are cryptic ("PEM
/// lib", "unsupported"), so that case gets a plain reason of its own.
void expect_pem(const std::string& content, std::string_view label_end, const char* what, const std::string& path) {
    const std::size_t begin = content.find("-----BEGIN ");
    if (begin == std::string::npos || content.find(label_end, begin) == std::string::npos)
        throw CertificateLoadError(std::string("cannot load ") + what + " '" + path +
                                   "': no PEM block \"-----BEGIN ..." + std::string(label_end) + "\" in the file");
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> load_server_context(const std::string& chain_pem,
                                                               const std::string& key_pem) {
    // Both files are read before either is parsed, so a missing key is told as
    // missing even when the chain is broken too.
    const std::string chain = read_whole_file(chain_pem, "certificate chain");
    std::string key = read_whole_file(key_pem, "private key");
    // The key's bytes do not stay behind in freed memory.
    struct Wipe {
        std::string& secret;
        ~Wipe() { ::OPENSSL_cleanse(secret.data(), secret.size()); }
    } wipe_key{key};

    expect_pem(chain, "CERTIFICATE-----", "certificate chain", chain_pem);
    expect_pem(key, "PRIVATE KEY-----", "private key", key_pem);

    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    // No password is ever supplied. Without a callback of its own, OpenSSL
    // would ask for one on the terminal and block the event loop.
    context->set_password_callback(
        [](std::size_t, boost::asio::ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(chain), ec);
    if (ec) load_failed("certificate chain", chain_pem, ec);
    // Also checks that the key belongs to the certificate.
    context->use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem, ec);
    if (ec) load_failed("private key", key_pem, ec, key.find("ENCRYPTED") != std::string::npos);
    // Clients are never asked for a certificate.
    context->set_verify_mode(boost::asio::ssl::verify_none);
    return context;
}

}  // namespace security
