#include "server/cluster_endpoint.hpp"

#include "redis/tls_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Produces messages such as "--cluster: <reason>", so the user sees which flag to change.
std::invalid_argument option_error(const char* option, const std::string& why) {
    return std::invalid_argument(std::string(option) + ": " + why);
}

/// The bytes of `path` without the line ending(s) at its end: a password
/// written with `echo` or an editor ends in "\n" (or "\r\n").
std::string read_password(const std::string& path) {
    constexpr const char* option = "--cluster-password-file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw option_error(option, "cannot read '" + path + "': " + std::strerror(errno));
    std::string password;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw option_error(option, "cannot read '" + path + "': " + std::strerror(error));
        }
        if (got == 0) break;
        password.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // A file holding only line endings counts as empty here.
    if (password.empty()) throw option_error(option, "'" + path + "' holds no password");
    return password;
}

std::shared_ptr<const redis::TlsClient> tls_client(const ServerOptions& options) {
    std::shared_ptr<redis::TlsClient> client;
    try {
        client = std::make_shared<redis::TlsClient>(options.cluster_ca_file);
    } catch (const std::runtime_error& e) {
        // With no CA file given, the failure is blamed on --cluster itself.
        throw option_error(options.cluster_ca_file.empty() ? "--cluster" : "--cluster-ca-file", e.what());
    }
    // Giving only one of the pair is an error naming the one given; for example, only a key file
    // blames --cluster-key-file.
    if (options.cluster_cert_file.empty() != options.cluster_key_file.empty())
        throw option_error(options.cluster_cert_file.empty() ? "--cluster-key-file" : "--cluster-cert-file",
                           "needs --cluster-cert-file and --cluster-key-file together");
    if (!options.cluster_cert_file.empty()) {
        // Chain and key are loaded in separate try blocks so each failure names its own option.
        try {
            client->use_certificate_chain(options.cluster_cert_file);
        } catch (const std::runtime_error& e) {
            throw option_error("--cluster-cert-file", e.what());
        }
        try {
            client->use_private_key(options.cluster_key_file);
        } catch (const std::runtime_error& e) {
            throw option_error("--cluster-key-file", e.what());
        }
    }
    return client;
}

}  // namespace

std::optional<redis::Endpoint> cluster_endpoint(const ServerOptions& options) {
    // One table serves both checks below: files given without --cluster, and files given for an
    // address without TLS.
    const std::pair<const char*, const std::string*> tls_files[] = {
        {"--cluster-ca-file", &options.cluster_ca_file},
        {"--cluster-cert-file", &options.cluster_cert_file},
        {"--cluster-key-file", &options.cluster_key_file},
    };
    if (options.cluster.empty()) {
        // An option that would do nothing is a mistake worth stopping for.
        if (!options.cluster_password_file.empty()) throw option_error("--cluster-password-file", "needs --cluster");
        for (const auto& [option, file] : tls_files)
            if (!file->empty()) throw option_error(option, "needs --cluster with a rediss:// address");
        return std::nullopt;
    }

    redis::Endpoint endpoint;
    try {
        endpoint = redis::parse_url(options.cluster);
    } catch (const std::invalid_argument& e) {
        throw option_error("--cluster", e.what());
    }
    if (!options.cluster_password_file.empty()) {
        // A password in both places is refused rather than one being silently chosen.
        if (!endpoint.password.empty())
            throw option_error("--cluster-password-file",
                               "--cluster gives a password too (" + endpoint.to_string() +
                                   "): give it in one place only, the file keeping it off the command line");
        endpoint.password = read_password(options.cluster_password_file);
    } else if (!endpoint.user.empty() && endpoint.password.empty()) {
        // A user with no password from either source is refused.
        throw option_error("--cluster", "user '" + endpoint.user +
                                            "' has no password: give one in the address (USER:PASSWORD@) or "
                                            "with --cluster-password-file");
    }
    if (endpoint.tls) {
        endpoint.tls_client = tls_client(options);
    } else {
        for (const auto& [option, file] : tls_files)
            if (!file->empty())
                throw option_error(option, "applies to rediss:// only, and --cluster gives " + endpoint.to_string());
    }
    return endpoint;
}
