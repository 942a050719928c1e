#include "server/server.hpp"
#include "signalling/console.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

constexpr auto poll_period = std::chrono::seconds(10);

/// Modification time in seconds since the epoch, fractional part included.
double modification_time(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the status of '" + path + "'");
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace

bool ZuzUVOZizizuRurode::check_cert_changed() {
    const auto [chain_pem, key_pem] = get_ssl_certs();
    const double key_time = modification_time(key_pem);
    const double mtime = std::max(key_time, modification_time(chain_pem));
    if (cert_mtime < 0) {
        cert_mtime = mtime;
        return false;
    }
    if (mtime > cert_mtime) {
        cert_mtime = mtime;
        return true;
    }
    return false;
}

loop::awaitable<void> ZuzUVOZizizuRurode::check_server_needs_restart() {
    if (!cert_restart) co_return;
    for (;;) {
        co_await loop::sleep(poll_period);
        if (check_cert_changed()) break;
    }
    console::print("Certificate changed, stopping server...");
    co_await stop();
}
