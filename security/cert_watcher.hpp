#pragma once

// Restarts the listener when the certificate pair changes on disk: polls the
// files' modification times and, once a renewed pair loads, asks its owner to
// stop the listener (the owner's run then starts it again with the new pair).

#include "security/tls_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <utility>

namespace security {

class CertWatcher {
public:
    /// Stops the running listener; awaited once the watcher has seen a change.
    using StopServer = std::function<boost::asio::awaitable<void>()>;

    /// `tls` names the pair to watch and must outlive the watcher.
    CertWatcher(const TlsContext& tls, bool cert_restart, StopServer stop_server)
        : cert_restart(cert_restart), tls_(tls), stop_server_(std::move(stop_server)) {}

    CertWatcher(const CertWatcher&) = delete;
    CertWatcher& operator=(const CertWatcher&) = delete;

    /// Whether either file of the pair is newer than the time last recorded.
    /// The first call only records a baseline. Throws std::system_error when
    /// a file's status cannot be read, leaving the record alone.
    bool check_cert_changed();

    /// With `cert_restart`, polls until a changed pair loads, then awaits the
    /// stop; without it, ends at once.
    boost::asio::awaitable<void> check_server_needs_restart();

    bool cert_restart;
    double cert_mtime = -1;  // seconds since the epoch; -1: none seen yet

private:
    const TlsContext& tls_;
    const StopServer stop_server_;
};

}  // namespace security
