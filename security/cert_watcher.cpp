#include "security/cert_watcher.hpp"

#include "security/certificate_files.hpp"
#include "text/console.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace security {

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

bool CertWatcher::check_cert_changed() {
    const auto [chain_pem, key_pem] = tls_.get_ssl_certs();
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

boost::asio::awaitable<void> CertWatcher::check_server_needs_restart() {
    if (!cert_restart) co_return;
    // A renewal tool replaces the files one after the other, so a tick can
    // find one missing, or a new chain beside the old key. Neither may take a
    // serving process down: the listener is only stopped once the new pair
    // has loaded. Each problem is reported once, until the files are sound.
    std::string reported_problem;
    for (;;) {
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, poll_period);
        co_await tick.async_wait(boost::asio::use_awaitable);
        const double recorded = cert_mtime;
        try {
            if (!check_cert_changed()) {
                reported_problem.clear();
                continue;
            }
            if (!tls_.disable_ssl) {
                const auto [chain_pem, key_pem] = tls_.get_ssl_certs();
                load_server_context(chain_pem, key_pem);
            }
            break;
        } catch (const std::exception& e) {
            // Not taken as seen: the next tick looks at the same change again.
            cert_mtime = recorded;
            if (reported_problem != e.what()) {
                reported_problem = e.what();
                std::fprintf(
                    stderr, "simple_server: certificate check failed, still serving with the current certificate: %s\n",
                    e.what());
            }
        }
    }
    console::print("Certificate changed, stopping server...");
    co_await stop_server_();
}

}  // namespace security
